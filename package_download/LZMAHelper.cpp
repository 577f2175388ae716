/*
 * Wraps liblzma's raw LZMA2 decoder for one zip entry. initDecoder turns the entry's property byte
 * into a dictionary size no larger than the entry's output limit, then builds a one-filter chain,
 * the stream and the window. decodeLZMA2 feeds each input piece through the window and checks the
 * limit before every call to the sink. exitDecoder frees everything; it is also run by initDecoder
 * and by the destructor.
 */
#include "package_download/LZMAHelper.h"

#include <lzma.h>

#include <algorithm>
#include <new>

namespace TavixUtils {

namespace {

constexpr uint64_t kWindowSize = 1 << 20;

// The dictionary size a property byte announces (0..40).
uint32_t DictionarySize(unsigned char property) {
    if (property == 40) {
        return 0xFFFFFFFFu;
    }
    // Even properties give 2 and odd ones 3, shifted by property / 2 + 11: 0 gives 2 << 11 = 4096,
    // 1 gives 3 << 11 = 6144, 18 gives 2 << 20 = 2 MiB. Property 40 would shift 2 by 31 and
    // overflow 32 bits, so it takes the largest 32-bit value instead.
    return (2u | (property & 1u)) << (property / 2 + 11);
}

} // namespace

LZMAHelper::~LZMAHelper() {
    exitDecoder();
}

bool LZMAHelper::initDecoder(const unsigned char* propertyByte, uint64_t outputLimit, Sink sink, void* context) {
    exitDecoder();
    if (propertyByte == nullptr || sink == nullptr || *propertyByte > 40) {
        return false;
    }
    // Example: a byte announcing 2 MiB with a 10000-byte limit gets a 10000-byte dictionary, and a
    // 100-byte limit is raised to liblzma's minimum. The result never exceeds what DictionarySize
    // returned, so the 32-bit cast below keeps it whole.
    uint64_t dictionary = std::min<uint64_t>(DictionarySize(*propertyByte), outputLimit);
    dictionary = std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN);

    lzma_options_lzma options{};
    options.dict_size = static_cast<uint32_t>(dictionary);
    lzma_filter filters[2];
    filters[0].id = LZMA_FILTER_LZMA2;
    filters[0].options = &options;
    filters[1].id = LZMA_VLI_UNKNOWN;
    filters[1].options = nullptr;

    auto* stream = new (std::nothrow) lzma_stream;
    if (stream == nullptr) {
        return false;
    }
    *stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(stream, filters) != LZMA_OK) {
        lzma_end(stream);
        delete stream;
        return false;
    }
    // At least one byte even for an empty entry: a limit of 0 gives a 1-byte window, a limit of
    // 300 a 300-byte one.
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindowSize, std::max<uint64_t>(outputLimit, 1))));
    stream_ = stream;
    sink_ = sink;
    context_ = context;
    limit_ = outputLimit;
    total_ = 0;
    ended_ = false;
    return true;
}

int LZMAHelper::decodeLZMA2(const unsigned char* input, size_t inputLength, uint64_t* decodedTotal) {
    auto* stream = static_cast<lzma_stream*>(stream_);
    if (stream == nullptr) {
        return kNotInitialised;
    }
    if (ended_) {
        // Nothing may follow the end marker.
        return inputLength == 0 ? 0 : kDataError;
    }
    stream->next_in = input;
    stream->avail_in = inputLength;
    while (true) {
        size_t before = stream->avail_in;
        stream->next_out = window_.data();
        stream->avail_out = window_.size();
        lzma_ret ret = lzma_code(stream, LZMA_RUN);
        size_t produced = window_.size() - stream->avail_out;
        switch (ret) {
        case LZMA_OK:
            break;
        case LZMA_STREAM_END:
            ended_ = true;
            break;
        case LZMA_MEM_ERROR:
            return kMemoryError;
        case LZMA_OPTIONS_ERROR:
            return kUnsupported;
        default:
            return kDataError;
        }
        // total_ never passes limit_, so the subtraction cannot wrap. The check comes before the
        // sink, so no byte beyond the limit is ever handed out.
        if (produced > limit_ - total_) {
            return kDataError; // the stream is longer than the entry may be
        }
        if (produced > 0 && !sink_(context_, window_.data(), produced)) {
            return kSinkError;
        }
        total_ += produced;
        if (ended_) {
            if (stream->avail_in != 0) {
                return kDataError;
            }
            break;
        }
        // A pass that took no input and produced nothing ends the call: it is an error if input is
        // still left, and success if all the input was already taken.
        if (produced == 0 && before == stream->avail_in) {
            if (stream->avail_in != 0 || inputLength == 0) {
                return inputLength == 0 ? 0 : kDataError; // no progress on input it was given
            }
            break;
        }
        // A full window (avail_out 0) may leave decoded bytes inside liblzma, so the loop runs
        // again even after all input is taken.
        if (stream->avail_in == 0 && stream->avail_out != 0) {
            break; // all input taken and nothing more pending
        }
    }
    if (decodedTotal != nullptr) {
        *decodedTotal = total_;
    }
    return 0;
}

bool LZMAHelper::exitDecoder() {
    if (stream_ != nullptr) {
        auto* stream = static_cast<lzma_stream*>(stream_);
        lzma_end(stream);
        delete stream;
        stream_ = nullptr;
    }
    window_.clear();
    window_.shrink_to_fit();
    sink_ = nullptr;
    context_ = nullptr;
    return true;
}

} // namespace TavixUtils
