// The waits of downloads made through the public engine functions, from the platform settings file.
// Every key is optional and defaults to the product's value; end-to-end tests shorten them:
//   dle_backoff_seconds            every server back-off (the first and the later ones), no random spread
//   dle_rename_retry_ms            wait between attempts to rename the finished file
//   dle_dead_connection_seconds    a worker this silent has its job cancelled
//   dle_single_stream_stall_seconds  no byte this long ends a whole-file download
//   dle_read_wait_ms               one wait for data inside a read
//   dle_dropped_connection_pause_ms  the pause after a dropped connection
// A value that is not a positive number is ignored.
#pragma once

#include "download_engine/DownloadGlobalData.h"

DownloadTiming DownloadTimingFromSettings();
