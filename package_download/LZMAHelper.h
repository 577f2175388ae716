// LZMA2 decoding for zip entries that hold a raw LZMA2 stream.
//
// An entry's data is one dictionary-size property byte followed by a raw LZMA2 stream (chunks ending
// with the end marker). The helper decodes it, chunk of input by chunk of input, into one output buffer
// that the caller owns and sizes to the whole decoded entry. It is used by one extraction at a time.
//
// Decoding is xz's liblzma raw decoder with the LZMA2 filter. Its dictionary is never made larger than
// the output buffer (no match can reach further back than the bytes decoded so far), so a property byte
// that announces a huge dictionary costs no more memory than the entry itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavixUtils {

class LZMAHelper {
public:
    // Results of decodeLZMA2 besides 0 (success).
    static constexpr int kDataError = 1;        // corrupt stream, output buffer too small, data after the end
    static constexpr int kMemoryError = 2;      // the decoder could not allocate its state
    static constexpr int kUnsupported = 4;      // the decoder refused its options
    static constexpr int kNotInitialised = 5;   // no decoder set up

    LZMAHelper() = default;
    ~LZMAHelper();
    LZMAHelper(const LZMAHelper&) = delete;
    LZMAHelper& operator=(const LZMAHelper&) = delete;

    // Sets up a decoder for the property byte that writes into outputBuffer (outputSize bytes). False
    // when the property byte is not a valid LZMA2 dictionary size (above 40) or the decoder cannot be
    // created. A decoder set up before is freed first.
    bool initDecoder(const unsigned char* propertyByte, unsigned char* outputBuffer, size_t outputSize);

    // Decodes one piece of the stream, appending to the output buffer up to outputLimit bytes from its
    // start. 0 and the total decoded since initDecoder in decodedTotal; otherwise a result above. Data
    // error also when the call consumed no input and produced no output, when input remains after the
    // output buffer is full, or when input follows the end marker.
    int decodeLZMA2(const unsigned char* input, size_t inputLength, size_t outputLimit, uint64_t* decodedTotal);

    // True once the stream's end marker has been decoded.
    bool reachedEnd() const { return ended_; }

    // Frees the decoder; true.
    bool exitDecoder();

private:
    void* stream_ = nullptr; // lzma_stream
    unsigned char* output_ = nullptr;
    size_t outputSize_ = 0;
    uint64_t total_ = 0;
    bool ended_ = false;
};

} // namespace TavixUtils
