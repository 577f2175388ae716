// The LZMA2 decoder wrapper on streams made here with liblzma's raw encoder.
#include "package_download/LZMAHelper.h"

#include <lzma.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Content(size_t size) {
    std::mt19937 rng(11);
    std::vector<unsigned char> out(size);
    for (auto& c : out) {
        c = static_cast<unsigned char>('a' + rng() % 6); // compressible
    }
    return out;
}

// A raw LZMA2 stream (no property byte) of the data, dictionary 64 KiB.
std::vector<unsigned char> Encode(const std::vector<unsigned char>& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = 65536;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<unsigned char> out(data.size() + 4096);
    size_t position = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &position, out.size()),
              LZMA_OK);
    out.resize(position);
    return out;
}

constexpr unsigned char kProperty64k = 10; // (2 | 0) << (5 + 11) = 64 KiB

bool Collect(void* context, const unsigned char* data, size_t size) {
    auto* out = static_cast<std::vector<unsigned char>*>(context);
    out->insert(out->end(), data, data + size);
    return true;
}

bool Refuse(void*, const unsigned char*, size_t) {
    return false;
}

// Decodes the stream in pieces of `piece` bytes with an output limit; the last result.
int DecodeAll(const std::vector<unsigned char>& stream, size_t piece, uint64_t limit, std::vector<unsigned char>& out,
              uint64_t& total, bool& ended) {
    TavixUtils::LZMAHelper helper;
    out.clear();
    EXPECT_TRUE(helper.initDecoder(&kProperty64k, limit, &Collect, &out));
    int result = 0;
    for (size_t at = 0; at < stream.size() && result == 0; at += piece) {
        size_t length = std::min(piece, stream.size() - at);
        result = helper.decodeLZMA2(stream.data() + at, length, &total);
    }
    ended = helper.reachedEnd();
    helper.exitDecoder();
    return result;
}

} // namespace

TEST(LZMAHelper, DecodesWhateverTheInputPieces) {
    std::vector<unsigned char> data = Content(300000);
    std::vector<unsigned char> stream = Encode(data);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, stream.size()}) {
        SCOPED_TRACE(piece);
        std::vector<unsigned char> out;
        uint64_t total = 0;
        bool ended = false;
        ASSERT_EQ(DecodeAll(stream, piece, data.size() + 65536, out, total, ended), 0);
        EXPECT_TRUE(ended);
        ASSERT_EQ(total, data.size());
        EXPECT_EQ(out, data);
    }
}

TEST(LZMAHelper, BufferLimitsAndBadInput) {
    std::vector<unsigned char> data = Content(100000);
    std::vector<unsigned char> stream = Encode(data);
    uint64_t total = 0;
    bool ended = false;

    std::vector<unsigned char> out;

    // A limit of exactly the decoded size holds the stream, end marker included.
    EXPECT_EQ(DecodeAll(stream, stream.size(), data.size(), out, total, ended), 0);
    EXPECT_TRUE(ended);
    EXPECT_EQ(total, data.size());

    // One byte less: the stream does not fit.
    EXPECT_EQ(DecodeAll(stream, stream.size(), data.size() - 1, out, total, ended),
              TavixUtils::LZMAHelper::kDataError);

    // Bytes after the end marker are refused.
    std::vector<unsigned char> trailing = stream;
    trailing.push_back(0);
    EXPECT_EQ(DecodeAll(trailing, trailing.size(), data.size() + 65536, out, total, ended),
              TavixUtils::LZMAHelper::kDataError);

    // A stream cut short decodes what it has but never reaches its end.
    std::vector<unsigned char> cut(stream.begin(), stream.end() - 10);
    DecodeAll(cut, cut.size(), data.size() + 65536, out, total, ended);
    EXPECT_FALSE(ended);

    TavixUtils::LZMAHelper helper;
    unsigned char badProperty = 41;
    EXPECT_FALSE(helper.initDecoder(&badProperty, data.size(), &Collect, &out));
    EXPECT_EQ(helper.decodeLZMA2(stream.data(), stream.size(), &total), TavixUtils::LZMAHelper::kNotInitialised);
    // A sink that refuses stops decoding.
    EXPECT_TRUE(helper.initDecoder(&kProperty64k, data.size(), &Refuse, nullptr));
    EXPECT_EQ(helper.decodeLZMA2(stream.data(), stream.size(), &total), TavixUtils::LZMAHelper::kSinkError);
    // A property byte announcing a 4 GiB dictionary costs no more than the output limit.
    unsigned char hugeProperty = 40;
    out.clear();
    EXPECT_TRUE(helper.initDecoder(&hugeProperty, data.size(), &Collect, &out));
    EXPECT_EQ(helper.decodeLZMA2(stream.data(), stream.size(), &total), 0);
    EXPECT_TRUE(helper.reachedEnd());
    EXPECT_EQ(out, data);
}
