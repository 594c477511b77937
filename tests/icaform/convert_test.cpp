// The conversion driven directly: every case compares the whole document,
// byte for byte, CR LF line ends included.
#include "convert.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Leak checking needs ptrace, which containers often refuse; bounds are
// what these tests are after.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

std::string repeat(std::string_view s, int times)
{
    std::string r;
    for (int i = 0; i < times; i++)
        r += s;
    return r;
}

const std::string header = "Content-type: application/x-ica\r\n\r\n[dummy header]\r\n";

struct StringSource {
    std::string_view data;
    size_t pos = 0;
};

int string_next(void *ctx)
{
    auto *s = static_cast<StringSource *>(ctx);
    if (s->pos >= s->data.size())
        return -1;
    return static_cast<unsigned char>(s->data[s->pos++]);
}

bool string_write(void *ctx, const char *data, size_t len)
{
    static_cast<std::string *>(ctx)->append(data, len);
    return true;
}

// The document for contentLength (null: unset) and the raw input; taken
// receives how many input bytes the converter consumed.
std::string convert(const char *contentLength, std::string_view input, size_t *taken = nullptr)
{
    StringSource src{input};
    std::string out;
    EXPECT_TRUE(ica_convert(contentLength, IcaSource{string_next, &src}, IcaSink{string_write, &out}));
    if (taken != nullptr)
        *taken = src.pos;
    return out;
}

// The document expected with these lines after the section line.
std::string doc(const std::vector<std::string> &lines)
{
    std::string d = header;
    for (auto &l : lines)
        d += l + "\r\n";
    return d;
}

std::string read_form(std::string_view input, size_t want)
{
    StringSource src{input};
    char buf[icaFormMax];
    size_t n = ica_read_form(IcaSource{string_next, &src}, want, buf, sizeof buf);
    return std::string(buf, n);
}

struct Case {
    std::string form;
    const char *contentLength; // null: the length of form
    std::vector<std::string> lines;
};

void run_cases(const std::vector<Case> &cases)
{
    for (auto &c : cases) {
        std::string cl = c.contentLength ? c.contentLength : std::to_string(c.form.size());
        EXPECT_EQ(convert(cl.c_str(), c.form), doc(c.lines)) << "form data: " << c.form << ", CONTENT_LENGTH " << cl;
    }
}

TEST(IcaformConvert, CompleteDocumentBytes)
{
    EXPECT_EQ(convert("7", "a=1&b=2"), "Content-type: application/x-ica\r\n\r\n"
                                       "[dummy header]\r\n"
                                       "a=1\r\n"
                                       "b=2\r\n");
}

TEST(IcaformConvert, EdgeCaseTable)
{
    run_cases({
        {"a=1&b=2", nullptr, {"a=1", "b=2"}},
        {"a=&b=2", nullptr, {"b=2"}},
        {"a=1&", nullptr, {"a=1"}},
        {"x=hello+world", nullptr, {"x=hello world"}},
        {"x=%41%62c", nullptr, {"x=Abc"}},
        {"x=%2b", nullptr, {"x=+"}},
        {"x=%2B", nullptr, {"x=+"}},
        {"a=b=c", nullptr, {"a=b=c"}},
        {"x=1%262=3", nullptr, {"x=1", "2=3"}},
        {"x%3D1", nullptr, {"x=1"}},
        {"a=1&&b=2", nullptr, {"a=1", "&b=2"}},
        {"a=1xyz", "3", {"a=1"}},
        {"", "0", {}},
        {"a=", nullptr, {}},
        {"=v", nullptr, {"=v"}},
        {"a=%ff%FF%0a", nullptr, {"a=\xff\xff\r\n"}},
        // A textarea's line breaks arrive as %0D%0A; each line feed of the
        // document is sent as CR LF, the carriage return before it stays.
        {"t=one%0D%0Atwo", nullptr, {"t=one\r\r\ntwo"}},
    });
}

TEST(IcaformConvert, NameAndValueLimits)
{
    std::string name50(50, 'n'), name51(51, 'n');
    std::string value51(51, 'v'), value52(52, 'v');
    std::string amps50 = "&" + std::string(49, 'n'); // "&" counts as a name character
    run_cases({
        {name50 + "=" + value51, nullptr, {name50 + "=" + value51}},
        {amps50 + "=1", nullptr, {amps50 + "=1"}},
        // Over-long fields are left out whole; their neighbours are not.
        {"a=1&" + name51 + "=1&b=2", nullptr, {"a=1", "b=2"}},
        {"a=1&x=" + value52 + "&b=2", nullptr, {"a=1", "b=2"}},
        // The limits apply to decoded characters, not to their encoding.
        {"x=" + std::string(51, '+'), nullptr, {"x=" + std::string(51, ' ')}},
        {"x=" + std::string(52, '+'), nullptr, {}},
        {"x=" + repeat("%41", 51), nullptr, {"x=" + std::string(51, 'A')}},
        {repeat("%6E", 50) + "=1", nullptr, {std::string(50, 'n') + "=1"}},
        {repeat("%6E", 51) + "=1", nullptr, {}},
    });
}

TEST(IcaformConvert, ContentLengthReadLikeAtoi)
{
    struct {
        const char *text;
        int value;
    } rows[] = {
        {"7", 7},     {"  7", 7},        {"\t\n\v\f\r 7", 7}, {"+7", 7},   {"-3", -3},  {"7abc", 7},
        {"0012", 12}, {"1e3", 1},        {"abc", 0},           {"", 0},     {"-", 0},    {"+-3", 0},
        {" - 3", 0},  {"0x10", 0},       {"999", 999},         {"1000", 1000},
        {"2147483647", INT_MAX},         {"-2147483648", INT_MIN},
        {"99999999999999999999999", INT_MAX}, {"-99999999999999999999999", INT_MIN},
    };
    for (auto &r : rows)
        EXPECT_EQ(ica_content_length(r.text), r.value) << '"' << r.text << '"';
    EXPECT_EQ(ica_content_length(nullptr), 0);
}

TEST(IcaformConvert, ContentLengthDecidesWhatIsRead)
{
    struct {
        const char *contentLength; // null: not set
        std::string input;
        std::vector<std::string> lines;
        size_t taken; // input bytes consumed
    } rows[] = {
        {nullptr, "a=1", {}, 0},
        {"0", "a=1", {}, 0},
        {"-5", "a=1", {}, 0},
        {"abc", "a=1", {}, 0},
        {" +3xyz", "a=123", {"a=1"}, 3},
        {"3", "a=1&b=2", {"a=1"}, 3},
        // More than the form buffer holds: refused whole, nothing read.
        {"1000", std::string("a=1&") + std::string(996, 'x'), {}, 0},
        {"99999999999999999999", "a=1", {}, 0},
        // Fewer bytes than announced: what arrived is the form.
        {"50", "a=1&b=2", {"a=1", "b=2"}, 7},
        {"5", "", {}, 0},
    };
    for (auto &r : rows) {
        size_t taken = 0;
        EXPECT_EQ(convert(r.contentLength, r.input, &taken), doc(r.lines))
            << "CONTENT_LENGTH " << (r.contentLength ? r.contentLength : "(unset)");
        EXPECT_EQ(taken, r.taken) << "CONTENT_LENGTH " << (r.contentLength ? r.contentLength : "(unset)");
    }

    // Exactly 999 bytes are accepted; the last value ends at the limit and
    // what follows it is not read.
    std::string form = "a=1&" + repeat("e=&", 329) + "z=zzzzzz";
    ASSERT_EQ(form.size(), size_t(icaFormMax));
    EXPECT_EQ(convert("999", form + "TAIL"), doc({"a=1", "z=zzzzzz"}));
}

TEST(IcaformConvert, TextModeInput)
{
    struct {
        std::string input;
        size_t want;
        std::string form;
    } rows[] = {
        {"a\r\nb", 3, "a\nb"},       // CR LF is one byte, a line feed
        {"a\r\nb", 4, "a\nb"},       // ... so the input ends before 4
        {"a\rb", 3, "a\rb"},         // a lone CR stays
        {"a\r", 2, "a\r"},           // also at the end of the input
        {"a\r\r\nb", 4, "a\r\nb"},   // only the CR right before LF goes
        {"\r\n\r\n", 2, "\n\n"},  // the second CR is the last wanted byte
        {"ab\x1a" "cd", 5, "ab"},    // byte 26 ends the input
        {"a\r\x1a" "b", 3, "a\r"},
        {"a\x1b\x19\xff\x80", 5, "a\x1b\x19\xff\x80"},
        // A CR as the last wanted byte takes the LF after it (CONTENT_LENGTH
        // counts the pair as one byte), and only an LF.
        {"a\r\nb", 2, "a\n"},
        {"a\rb", 2, "a\r"},
        {"a\r\nb\r\n", 3, "a\nb"},
    };
    for (auto &r : rows)
        EXPECT_EQ(read_form(r.input, r.want), r.form);

    // The line feed after a final CR that has not come within the wait
    // (the web server keeps the input open): the CR stays, and nothing
    // beyond the form is read.
    StringSource src{"a\r\nb"};
    IcaSource late{string_next, &src, [](void *) { return icaNotYet; }};
    char buf[8];
    EXPECT_EQ(std::string(buf, ica_read_form(late, 2, buf, sizeof buf)), "a\r");
    EXPECT_EQ(src.pos, 2u);

    // CONTENT_LENGTH counts the bytes after translation.
    EXPECT_EQ(convert("5", "x=a\r\nb"), doc({"x=a\r\nb"}));
    EXPECT_EQ(convert("5", "x=a\x1a" "b"), doc({"x=a"}));
}

TEST(IcaformConvert, MalformedEscapesAndZeroBytes)
{
    run_cases({
        // A "%" without two hexadecimal digits after it is an ordinary byte.
        {"x=%", nullptr, {"x=%"}},
        {"x=%4", nullptr, {"x=%4"}},
        {"x=%zz", nullptr, {"x=%zz"}},
        {"x=%4g1", nullptr, {"x=%4g1"}},
        {"x=%g4", nullptr, {"x=%g4"}},
        {"x=%%41", nullptr, {"x=%A"}},
        {"x=%41%", nullptr, {"x=A%"}},
        {"x=%41", "4", {"x=%4"}}, // cut inside the escape by CONTENT_LENGTH
        {"x=1&y=%", nullptr, {"x=1", "y=%"}},
        // A zero byte leaves out its field, wherever it is.
        {"a=1&b=x%00y&c=3", nullptr, {"a=1", "c=3"}},
        {"a=1&b%00=2&c=3", nullptr, {"a=1", "c=3"}},
        {"a=%00", nullptr, {}},
        {"a=1&b=x%00", nullptr, {"a=1"}},
        {std::string("a=1&b=x\0y&c=3", 13), nullptr, {"a=1", "c=3"}},
        // A name without "=" takes the rest of the text and gives no line.
        {"a=1&bc", nullptr, {"a=1"}},
        {"abc", nullptr, {}},
        {"a=1&b&c=2", nullptr, {"a=1", "b&c=2"}},
        {"&", nullptr, {}},
        {"&&&", nullptr, {}},
        {"=", nullptr, {}},
    });
}

// Each of the 256 byte values as an escape, in upper and lower case.
TEST(IcaformConvert, EveryEscapedByte)
{
    for (int b = 0; b < 256; b++) {
        char esc[8];
        snprintf(esc, sizeof esc, "%%%02X", b);
        for (std::string e : {std::string(esc), [&] { std::string s = esc; for (auto &ch : s) ch = char(tolower(ch)); return s; }()}) {
            std::string form = "v=" + e + "&w=1";
            std::vector<std::string> lines;
            switch (b) {
            case 0: lines = {"w=1"}; break;           // zero byte: field left out
            case '&': lines = {"&w=1"}; break;        // "v=" empty, then the name "&w="
            case '\n': lines = {"v=\r\n", "w=1"}; break;
            default: lines = {std::string("v=") + char(b), "w=1"}; break;
            }
            EXPECT_EQ(convert(std::to_string(form.size()).c_str(), form), doc(lines)) << "byte " << b;
        }
    }
}

// Each of the 256 byte values sent raw, one field per byte.
TEST(IcaformConvert, EveryRawByte)
{
    for (int b = 0; b < 256; b++) {
        std::string form = std::string("v=") + char(b) + "z&w=1";
        std::vector<std::string> lines;
        switch (b) {
        case 0: lines = {"w=1"}; break;                  // zero byte: field left out
        case 26: lines = {}; break;                      // byte 26 ends the input: "v=" has no value
        case '&': lines = {"z&w=1"}; break;              // "v=" empty, then the name "z&w="
        case '+': lines = {"v= z", "w=1"}; break;
        case '\n': lines = {"v=\r\nz", "w=1"}; break;
        default: lines = {std::string("v=") + char(b) + "z", "w=1"}; break;
        }
        EXPECT_EQ(convert(std::to_string(form.size()).c_str(), form), doc(lines)) << "byte " << b;
    }
}

// Random forms over an alphabet rich in the bytes with a meaning, and raw
// bytes: the document always starts with the header, every line feed goes
// out as CR LF, no more input is taken than announced (plus the one byte
// looked at after a final carriage return), and the output never exceeds
// what the form can produce.
TEST(IcaformConvert, RandomFormsStayInBounds)
{
    std::mt19937 rng(20241217);
    const std::string alphabet = "%%%&&&===++\r\n\x1a" "0123456789abcdefABCDEFgz ";
    for (int round = 0; round < 20000; round++) {
        size_t len = rng() % 1400;
        std::string input;
        for (size_t i = 0; i < len; i++)
            input += rng() % 4 == 0 ? char(rng() % 256) : alphabet[rng() % alphabet.size()];
        long announced = long(rng() % 1200) - 50;
        std::string cl = std::to_string(announced);
        size_t taken = 0;
        std::string out = convert(cl.c_str(), input, &taken);
        ASSERT_EQ(out.compare(0, header.size(), header), 0);
        size_t limit = announced > 0 && announced <= icaFormMax ? size_t(announced) : 0;
        ASSERT_LE(taken, limit * 2 + 1) << cl; // CR LF pairs take two raw bytes
        size_t formBytes = std::min(limit, input.size());
        ASSERT_LE(out.size(), header.size() + 3 * formBytes);
        // The same bytes decoded and split from buffers of exactly their
        // size, so that the address checker sees any look beyond them.
        std::vector<char> form(input.begin(), input.end());
        std::vector<char> text(form.size());
        size_t n = ica_decode(form.data(), form.size(), text.data(), text.size());
        text.resize(n);
        std::string fields;
        ASSERT_TRUE(ica_write_fields(text.data(), text.size(), IcaSink{string_write, &fields}));
        ASSERT_LE(fields.size(), 3 * input.size());
        for (size_t i = 0; i < out.size(); i++) {
            if (out[i] == '\n') {
                ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << "bare line feed at " << i;
            }
        }
    }
}

// Escapes at the very end of the data, decoded from buffers of exactly
// their size, so that the address checker sees any look beyond them.
TEST(IcaformConvert, DecodeStaysInsideItsBuffers)
{
    struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"%", "%"}, {"%4", "%4"}, {"x=%4", "x=%4"}, {"%41", "A"}, {"x=%4%", "x=%4%"}, {"++%", "  %"},
    };
    for (auto &r : rows) {
        std::vector<char> in(r.in.begin(), r.in.end());
        std::vector<char> out(in.size());
        size_t n = ica_decode(in.data(), in.size(), out.data(), out.size());
        EXPECT_EQ(std::string(out.data(), n), r.out) << r.in;
    }


    // The decoder is told a smaller room than its input needs: it stops there.
    char out[4];
    memset(out, '#', sizeof out);
    EXPECT_EQ(ica_decode("abcdef", 6, out, 3), 3u);
    EXPECT_EQ(std::string(out, 4), "abc#");
    EXPECT_EQ(ica_decode("%41%42%4", 8, out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "AB%4");
}

bool failing_write(void *, const char *, size_t) { return false; }

TEST(IcaformConvert, WriteFailureIsReported)
{
    StringSource src{"a=1"};
    EXPECT_FALSE(ica_convert("3", IcaSource{string_next, &src}, IcaSink{failing_write, nullptr}));
}

} // namespace
