// LZMA2 decoding for zip entries that hold a raw LZMA2 stream.
//
// An entry's data is one dictionary-size property byte followed by a raw LZMA2 stream (chunks ending
// with the end marker). The helper decodes it, chunk of input by chunk of input, through a window of
// its own (1 MiB) and hands every decoded part to the caller's sink as it comes, so an entry of any
// size takes the decoder's dictionary and the window, never the whole entry. It is used by one
// extraction at a time.
//
// Decoding is xz's liblzma raw decoder with the LZMA2 filter. Its dictionary is never made larger than
// the output limit (no match can reach further back than the bytes decoded so far), so a property byte
// that announces a huge dictionary costs no more memory than the entry's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TavixUtils {

class LZMAHelper {
public:
    // Results of decodeLZMA2 besides 0 (success).
    static constexpr int kDataError = 1;        // corrupt stream, more output than the limit, data after the end
    static constexpr int kMemoryError = 2;      // the decoder could not allocate its state
    static constexpr int kUnsupported = 4;      // the decoder refused its options
    static constexpr int kNotInitialised = 5;   // no decoder set up
    static constexpr int kSinkError = 6;        // the sink refused decoded bytes

    // Takes decoded bytes; false stops decoding (kSinkError).
    using Sink = bool (*)(void* context, const unsigned char* data, size_t size);

    LZMAHelper() = default;
    ~LZMAHelper();
    LZMAHelper(const LZMAHelper&) = delete;
    LZMAHelper& operator=(const LZMAHelper&) = delete;

    // Sets up a decoder for the property byte whose output, at most outputLimit bytes in all, goes to
    // sink. False when the property byte is not a valid LZMA2 dictionary size (above 40), the sink is
    // missing or the decoder cannot be created. A decoder set up before is freed first.
    bool initDecoder(const unsigned char* propertyByte, uint64_t outputLimit, Sink sink, void* context);

    // Decodes one piece of the stream, handing what it decodes to the sink. 0 and the total decoded
    // since initDecoder in decodedTotal; otherwise a result above. Data error also when the call
    // consumed no input and produced no output, when the output passes the limit, or when input
    // follows the end marker.
    int decodeLZMA2(const unsigned char* input, size_t inputLength, uint64_t* decodedTotal);

    // True once the stream's end marker has been decoded.
    bool reachedEnd() const { return ended_; }

    // Frees the decoder and its window; true.
    bool exitDecoder();

private:
    void* stream_ = nullptr; // lzma_stream
    std::vector<unsigned char> window_;
    Sink sink_ = nullptr;
    void* context_ = nullptr;
    uint64_t limit_ = 0;
    uint64_t total_ = 0;
    bool ended_ = false;
};

} // namespace TavixUtils
