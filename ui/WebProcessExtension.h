// The page views' web-process extension: a small module the web engine loads into its web process, from
// the folder the shared web context names (HTMLViewProxyManager::setWebProcessExtensionFolder; by
// default "Contents/PlugIns/WebProcess" of the program's bundle, which the bundle's signature covers).
//
// It exists because the engine's interface in the program's own process can run script only in a
// page's main frame: `WebViewDelegate::executeScript` with a non-zero index asks the extension, which
// runs the script in the window of the main frame's first child frame (window.frames[0] of the main
// frame, whatever its origin) and answers with the result as text.
//
// Request: a user message named kRunInFirstChildFrameMessage sent to the page, whose parameter is the
// script text ("s"). Answer: a user message of the same name whose parameter is "(bs)": true and the
// result as text (String(result)), or false and the reason (the exception's text, or that the page has
// no child frame). Only the program's own process can send such messages: pages cannot reach them, and
// the extension offers pages nothing (no object, no handler, no change to any frame).
#pragma once

namespace TavixUtils::UIUtils {

constexpr const char* kRunInFirstChildFrameMessage = "tavix.runInFirstChildFrame";
constexpr const char* kWebProcessExtensionFileName = "TavixWebProcess.so";

} // namespace TavixUtils::UIUtils
