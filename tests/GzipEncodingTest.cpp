// varnquery-serve's compressed answers: which Accept-Encoding values allow
// gzip, and the encoder's output inflated by zlib's own inflate, piece by
// piece as a client reads a stream.

#include "GzipEncoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace varnquery::server;

// A row pairs an Accept-Encoding value with whether it permits gzip; the parameterised test passes
// the field to accepts_gzip and compares the two.
struct AcceptCase {
    const char* name;
    const char* field;
    bool gzip;
};

// A weight counts only from 0 to 1 with at most three decimals, and a malformed one refuses the
// coding. An entry naming gzip decides over "*" whichever comes first, so "*, gzip;q=0" refuses
// and "gzip;q=0.2, *;q=0" allows.
const AcceptCase accept_cases[] = {
    {"Gzip", "gzip", true},
    {"Empty", "", false},
    {"IdentityOnly", "identity", false},
    {"OthersOnly", "deflate, br", false},
    {"AmongOthers", "deflate, gzip, br", true},
    {"AnyCase", "GZip", true},
    {"OldName", "x-gzip", true},
    {"QZero", "gzip;q=0", false},
    {"QZeroWithDecimals", "gzip; q=0.000", false},
    {"QSmallest", "gzip;q=0.001", true},
    {"QOne", "gzip;Q=1.000", true},
    {"SpacesAround", " br ; q=1 ,  gzip ; q=0.5 ", true},
    {"Star", "*", true},
    {"StarRefused", "*;q=0", false},
    {"GzipRefusedOverStar", "*, gzip;q=0", false},
    {"GzipOverStarRefused", "gzip;q=0.2, *;q=0", true},
    {"QAboveOne", "gzip;q=1.5", false},
    {"QNotANumber", "gzip;q=high", false},
    {"QEmpty", "gzip;q=", false},
    {"QTooManyDecimals", "gzip;q=0.0001", false},
    {"OtherParameterIgnored", "gzip;level=9", true},
    {"LongerName", "gzipped", false},
};

void PrintTo(const AcceptCase& c, std::ostream* out)
{
    *out << c.name << " (\"" << c.field << "\")";
}

class AcceptEncoding : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptEncoding, AllowsGzipOnlyWhenItSays)
{
    EXPECT_EQ(accepts_gzip(GetParam().field), GetParam().gzip) << GetParam().field;
}

INSTANTIATE_TEST_SUITE_P(GzipEncodingTest, AcceptEncoding, ::testing::ValuesIn(accept_cases),
                         [](const ::testing::TestParamInfo<AcceptCase>& param) {
                             return param.param.name;
                         });

// zlib's inflate for a gzip stream, fed what a client has received so far.
class Inflate {
public:
    Inflate()
    {
        // Window bits of 15 accept the largest deflate window; adding 16 makes zlib require a gzip
        // header and trailer, so a bare deflate or zlib stream fails.
        if (inflateInit2(&stream_, 16 + 15) != Z_OK) {
            throw std::runtime_error("inflateInit2");
        }
    }
    ~Inflate() { inflateEnd(&stream_); }
    // zlib's internal state belongs to this one z_stream; a copy would share it and both
    // destructors would release it.
    Inflate(const Inflate&) = delete;
    Inflate& operator=(const Inflate&) = delete;

    // Everything `received` inflates to; `ended` when the stream is whole.
    std::string feed(const std::string& received, bool& ended)
    {
        std::string out;
        // next_in may be declared without const, hence the cast; inflate only reads the input.
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(received.data()));
        stream_.avail_in = static_cast<uInt>(received.size());
        int result = Z_OK;
        ended = false;
        // The result starts as Z_OK so that the body runs once even for empty input.
        while (stream_.avail_in > 0 || result == Z_OK) {
            char buffer[4096];
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            // Z_SYNC_FLUSH asks for as much output as the input so far allows.
            result = inflate(&stream_, Z_SYNC_FLUSH);
            out.append(buffer, sizeof buffer - stream_.avail_out);
            if (result == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (result != Z_OK) {
                break; // Z_BUF_ERROR: nothing more to inflate yet
            }
            // Room left in the buffer means that nothing is held back. A full buffer goes round
            // again even without input, since zlib may have more output waiting.
            if (stream_.avail_in == 0 && stream_.avail_out > 0) {
                break;
            }
        }
        return out;
    }

private:
    // Zeroed before inflateInit2 reads it: null allocator fields select zlib's own allocation
    // functions.
    z_stream stream_{};
};

// Text like an answer's, different on every line.
std::string lines(std::size_t count, std::size_t first)
{
    std::string text;
    for (std::size_t i = first; i < first + count; ++i) {
        text += std::to_string(i * 7919 % 100003) + "," + std::to_string(i) + ",2233\n";
    }
    return text;
}

TEST(GzipEncodingTest, EachPieceInflatesAsSoonAsItIsSent)
{
    // One encoder and one client serve all pieces, because later pieces may refer back to earlier
    // text and the trailer covers the whole stream.
    GzipEncoder encoder;
    Inflate client;
    std::string sent_so_far;
    // Pieces of 0, 1, a few and many bytes.
    const std::vector<std::string> pieces = {lines(3, 0), "", "x", lines(5000, 3), lines(1, 9)};
    for (const std::string& piece : pieces) {
        std::string compressed;
        encoder.write(piece, compressed);
        // Starts as the opposite of what is expected, so the check shows that feed set it.
        bool ended = true;
        EXPECT_EQ(client.feed(compressed, ended), piece);
        EXPECT_FALSE(ended);
        sent_so_far += piece;
    }
    std::string end;
    encoder.finish(end);
    bool ended = false;
    // Every piece was already delivered, so finishing may add the stream's end but no text.
    EXPECT_EQ(client.feed(end, ended), "");
    EXPECT_TRUE(ended);
    // A gzip stream ends with the uncompressed length modulo 2^32, lowest byte first: 0x1234 bytes
    // would end in 34 12 00 00.
    EXPECT_EQ(end.substr(end.size() - 4),
              std::string({static_cast<char>(sent_so_far.size() & 0xFF),
                           static_cast<char>((sent_so_far.size() >> 8) & 0xFF),
                           static_cast<char>((sent_so_far.size() >> 16) & 0xFF),
                           static_cast<char>((sent_so_far.size() >> 24) & 0xFF)}))
        << "the trailer's length";
}

TEST(GzipEncodingTest, WholeBodiesRoundTrip)
{
    for (const std::string& body : {std::string(), std::string("a"), lines(100000, 0)}) {
        SCOPED_TRACE(body.size());
        const std::string compressed = gzip(body);
        // The smallest gzip header takes 10 bytes and the trailer 8, so even an empty body gives
        // at least 18.
        ASSERT_GE(compressed.size(), 18u); // header and trailer
        // The two gzip identification bytes, then 8 for deflate.
        EXPECT_EQ(compressed.substr(0, 3), "\x1f\x8b\x08");
        Inflate client;
        bool ended = false;
        EXPECT_EQ(client.feed(compressed, ended), body);
        EXPECT_TRUE(ended);
        // The ratio is asked only above the threshold, as the fixed header and trailer make very
        // short bodies grow.
        if (body.size() > gzip_threshold) {
            EXPECT_LT(compressed.size(), body.size() / 2);
        }
    }
}

} // namespace
