#include "package_download/LZMAHelper.h"

#include <lzma.h>

#include <algorithm>
#include <new>

namespace TavixUtils {

namespace {

// The dictionary size a property byte announces (0..40).
uint32_t DictionarySize(unsigned char property) {
    if (property == 40) {
        return 0xFFFFFFFFu;
    }
    return (2u | (property & 1u)) << (property / 2 + 11);
}

} // namespace

LZMAHelper::~LZMAHelper() {
    exitDecoder();
}

bool LZMAHelper::initDecoder(const unsigned char* propertyByte, unsigned char* outputBuffer, size_t outputSize) {
    exitDecoder();
    if (propertyByte == nullptr || outputBuffer == nullptr || *propertyByte > 40) {
        return false;
    }
    uint64_t dictionary = std::min<uint64_t>(DictionarySize(*propertyByte), outputSize);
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
    stream_ = stream;
    output_ = outputBuffer;
    outputSize_ = outputSize;
    total_ = 0;
    ended_ = false;
    return true;
}

int LZMAHelper::decodeLZMA2(const unsigned char* input, size_t inputLength, size_t outputLimit,
                            uint64_t* decodedTotal) {
    auto* stream = static_cast<lzma_stream*>(stream_);
    if (stream == nullptr) {
        return kNotInitialised;
    }
    outputLimit = std::min(outputLimit, outputSize_);
    if (ended_) {
        // Nothing may follow the end marker.
        return inputLength == 0 ? 0 : kDataError;
    }
    if (total_ > outputLimit) {
        return kDataError;
    }
    stream->next_in = input;
    stream->avail_in = inputLength;
    stream->next_out = output_ + total_;
    stream->avail_out = outputLimit - total_;
    lzma_ret ret = lzma_code(stream, LZMA_RUN);
    size_t consumed = inputLength - stream->avail_in;
    uint64_t produced = (outputLimit - total_) - stream->avail_out;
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
    total_ += produced;
    if (!ended_ && stream->avail_out == 0 && stream->avail_in != 0) {
        // The buffer is full: what is left may only be the end marker. The decoder needs room for
        // one byte to look at it; a byte it writes there means the stream is longer than the buffer.
        unsigned char spare = 0;
        stream->next_out = &spare;
        stream->avail_out = 1;
        ret = lzma_code(stream, LZMA_RUN);
        if (stream->avail_out == 0 || (ret != LZMA_OK && ret != LZMA_STREAM_END)) {
            return kDataError;
        }
        ended_ = ret == LZMA_STREAM_END;
        consumed = inputLength - stream->avail_in;
    }
    if (ended_ && stream->avail_in != 0) {
        return kDataError;
    }
    if (!ended_ && (consumed == 0 && produced == 0) && inputLength != 0) {
        return kDataError;
    }
    if (!ended_ && stream->avail_in != 0) {
        return kDataError;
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
    output_ = nullptr;
    outputSize_ = 0;
    return true;
}

} // namespace TavixUtils
