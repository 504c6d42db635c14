/*
 * Tests SyslogFormatea, a printf-like formatter that takes a va_list, mostly through a table of
 * cases. Each case calls it through a lambda with its own destination size. The test then checks
 * the returned count, the text, the terminating NUL, and that no byte past that size was touched.
 * F turns variadic arguments into the va_list, and FErr sets errno first so %m and %M have an
 * error to read. Separate tests cover a zero size, the current date and time (%t), and Windows' %M
 * from GetLastError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "common/sockets/red.h"
#include "syslog/syslog_cliente.h"
#include "syslog/syslog_interno.h"
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// SyslogFormatea takes a va_list rather than "...", so this packs the test's arguments into one;
// va_end after the call balances va_start.
int F(char* d, size_t n, const char* formato, ...) {
  va_list ap;
  va_start(ap, formato);
  int r = SyslogFormatea(d, n, formato, ap);
  va_end(ap);
  return r;
}

// Formats with errno set first, as a caller that just failed would.
int FErr(int err, char* d, size_t n, const char* formato) {
  errno = err;
  return F(d, n, formato);
}

struct Caso {
  const char* nombre;
  size_t tam;  // destination size handed to the formatter
  // Built from capture-less lambdas in the macros below, so each case carries its own format and
  // arguments but runs with whatever buffer the test loop supplies.
  std::function<int(char*, size_t)> formatea;
  std::string esperado;
};

// The expected length is sizeof minus one, so esperado must be a string literal (an array, not a
// pointer); "" gives length 0.
#define CASO(nombre, tam, esperado, ...) \
  Caso { nombre, tam, [](char* d, size_t n) { return F(d, n, __VA_ARGS__); }, std::string(esperado, sizeof(esperado) - 1) }
// The size is fixed at 64 and no arguments follow the format, since %m and %M read the error set
// by FErr rather than an argument.
#define CASO_ERR(nombre, err, esperado, formato) \
  Caso { nombre, 64, [](char* d, size_t n) { return FErr(err, d, n, formato); }, esperado }

// The test buffer is kGrande plus 8 bytes, so even cases using the full size leave 8 guard bytes
// to check.
constexpr size_t kGrande = 64;

// The truncating cases show the result is what was written, not what would be needed: "huge width"
// at size 8 writes 7 blanks plus a NUL and returns 7, and "%05d" of 42 at size 5 gives "0004".
const Caso kCasos[] = {
    CASO("ordinary text", kGrande, "abc def", "abc def"),
    // Numbers.
    CASO("d", kGrande, "42", "%d", 42),
    CASO("d negative", kGrande, "-42", "%d", -42),
    CASO("d width fills with blanks", kGrande, "  -42", "%5d", -42),
    CASO("d zero fill comes before the sign", kGrande, "00-42", "%05d", -42),
    CASO("d precision gives the digits", kGrande, "-0042", "%.4d", -42),
    CASO("d precision 0 still one digit", kGrande, "0", "%.0d", 0),
    CASO("d smallest int", kGrande, "-2147483648", "%d", INT_MIN),
    CASO("d star width", kGrande, "     7", "%*d", 6, 7),
    CASO("d zero and star width", kGrande, "0007", "%0*d", 4, 7),
    // A negative width from an argument asks for no fill: there is no left alignment.
    CASO("d negative star width", kGrande, "7", "%*d", -3, 7),
    CASO("d star precision", kGrande, "   007", "%6.*d", 3, 7),
    CASO("u", kGrande, "4294967295", "%u", 4294967295u),
    CASO("o", kGrande, "17", "%o", 15u),
    CASO("x", kGrande, "abcdef", "%x", 0xabcdefu),
    CASO("X", kGrande, "ABCDEF", "%X", 0xabcdefu),
    CASO("x zero width", kGrande, "0000beef", "%08x", 0xbeefu),
    CASO("p", kGrande, "0x1A2B", "%p", reinterpret_cast<void*>(0x1a2b)),
    CASO("p precision", kGrande, "0x00001A2B", "%.8p", reinterpret_cast<void*>(0x1a2b)),
    // Texts.
    CASO("c", kGrande, "A", "%c", 'A'),
    CASO("c width", kGrande, "  A", "%3c", 'A'),
    CASO("c precision 0 cuts it", kGrande, "", "%.0c", 'A'),
    CASO("s", kGrande, "hola", "%s", "hola"),
    CASO("s precision cuts", kGrande, "ho", "%.2s", "hola"),
    CASO("s width", kGrande, "  hola", "%6s", "hola"),
    CASO("s zero width", kGrande, "00hola", "%06s", "hola"),
    CASO("s star width and precision", kGrande, "   ho", "%*.*s", 5, 2, "hola"),
    CASO("s null", kGrande, "(null)", "%s", static_cast<const char*>(nullptr)),
    CASO("I network order", kGrande, "192.168.1.20", "%I", inet_addr("192.168.1.20")),
    CASO("I width", kGrande, "    192.168.1.20", "%16I", inet_addr("192.168.1.20")),
    CASO("I precision cuts", kGrande, "192.168", "%.7I", inet_addr("192.168.1.20")),
    CASO("S zero", kGrande, "None", "%S", 0),
    CASO("S other", kGrande, "Unknown 7", "%S", 7),
    CASO("S precision cuts", kGrande, "Unkn", "%.4S", 7),
    CASO_ERR("m errno text", ENOENT, "No such file or directory", "%m"),
    CASO_ERR("m precision cuts", ENOENT, "No", "%.2m"),
    CASO_ERR("m code without a text", 99999, "Unknown error 0x0001869F", "%m"),
#ifndef _WIN32
    // Linux has one last error, errno; Windows' %M is GetLastError (MIsTheSystemsLastError).
    CASO_ERR("M the same last error", EACCES, "<Permission denied>", "<%M>"),
#endif
    // Quoted text: no fill, precision counts input characters.
    CASO("q quote and backslash", kGrande, R"(a\"b\\c)", "%q", "a\"b\\c"),
    CASO("q tab", kGrande, R"(x\ty)", "%q", "x\ty"),
    CASO("q control characters", kGrande, R"(\b\n\f\x0d\x7f\x9f)", "%q", "\b\n\f\r\x7f\x9f"),
    CASO("q from 160 unchanged", kGrande, "\xa0\xe9", "%q", "\xa0\xe9"),
    CASO("q precision limits input", kGrande, R"(\ta)", "%.2q", "\tab"),
    CASO("q zero precision takes NULs", kGrande, R"(a\x00b)", "%0.*q", 3, "a\0b"),
    CASO("q no fill", kGrande, "ab", "%5q", "ab"),
    // Visible text.
    CASO("v high control byte", kGrande, "M-^A", "%v", "\x81"),
    CASO("v tab stays", kGrande, "a\tb", "%v", "a\tb"),
    CASO("v control and delete", kGrande, "^A^?", "%v", "\x01\x7f"),
    CASO("v high printable", kGrande, "M-i", "%v", "\xe9"),
    CASO("v precision limits input", kGrande, "M-^A", "%.1v", "\x81\x82"),
    CASO("v zero precision takes NULs", kGrande, "^@a", "%0.*v", 2, "\0a"),
    CASO("v no fill", kGrande, "a", "%4v", "a"),
    // Not conversions.
    CASO("two percent signs give one", kGrande, "100%", "100%%"),
    CASO("unknown letter written back", kGrande, "%y", "%y"),
    CASO("unknown letter drops its flags", kGrande, "%y", "%05.3y"),
    // There are no length modifiers: "%l" is not a conversion, nothing is consumed.
    CASO("length modifier is text", kGrande, "%ld", "%ld", 5L),
    CASO("lone percent at the end", kGrande, "abc%", "abc%"),
    // Truncation at the buffer size.
    CASO("size 1 writes only the NUL", 1, "", "abc"),
    CASO("text cut", 4, "abc", "abcdef"),
    CASO("number cut", 3, "12", "%d", 12345),
    CASO("zero fill fits exactly", 6, "00042", "%05d", 42),
    CASO("zero fill cut", 5, "0004", "%05d", 42),
    CASO("escape cut in the middle", 4, R"(\t\)", "%q", "\t\t"),
    CASO("huge width stops at the end", 8, "       ", "%*d", 1000000, 1),
    CASO("huge digit width stops at the end", 8, "0000000", "%09999999999d", 1),
};

TEST(SyslogFormatea, ConversionsTable) {
  for (const Caso& c : kCasos) {
    SCOPED_TRACE(c.nombre);
    char d[kGrande + 8];
    // The 'Z' fill makes any byte the formatter writes, or leaves alone, detectable afterwards.
    memset(d, 'Z', sizeof d);
    int r = c.formatea(d, c.tam);
    // ASSERT rather than EXPECT, so a wrong count stops the case before d[r] below is read at an
    // unexpected index.
    ASSERT_EQ(r, static_cast<int>(c.esperado.size()));
    EXPECT_EQ(std::string(d, static_cast<size_t>(r)), c.esperado);
    // The NUL sits right after the counted characters, so the count excludes it; at size 1 the
    // count is 0 and d[0] is the NUL.
    EXPECT_EQ(d[r], '\0');
    // Nothing written past the size handed over.
    for (size_t i = c.tam; i < sizeof d; ++i) ASSERT_EQ(d[i], 'Z') << "byte " << i;
  }
}

#ifdef _WIN32
// Windows' %M is the text of GetLastError at the call, from the system's message
// table (its wording is the system's: compared with what the system gives for it).
TEST(SyslogFormatea, MIsTheSystemsLastError) {
  // The expected wording comes from the same system lookup rather than a fixed string, because the
  // message table's text depends on the system.
  char esperado[syslog_interno::kMaxTextoError + 1];
  syslog_interno::SyslogTextoSistema(ERROR_ACCESS_DENIED, esperado, sizeof esperado);
  ASSERT_GT(strlen(esperado), 0u);
  char d[600];
  SetLastError(ERROR_ACCESS_DENIED);
  // errno holds a different error, so a match proves %M reads GetLastError and not errno.
  errno = ENOENT;
  const int r = F(d, sizeof d, "<%M>");
  EXPECT_EQ(std::string(d, static_cast<size_t>(r)), std::string("<") + esperado + ">");
}
#endif

TEST(SyslogFormatea, SizeZeroWritesNothing) {
  char d[4] = {'Z', 'Z', 'Z', 'Z'};
  // With no room even for a NUL the result is -1 and the buffer stays as it was.
  EXPECT_EQ(F(d, 0, "abc"), -1);
  EXPECT_EQ(std::string(d, 4), "ZZZZ");
}

TEST(SyslogFormatea, DateAndTimeNow) {
  char d[64];
  int r = F(d, sizeof d, "[%t]");
  // 21 is "[" plus 19 characters of "YYYY-MM-DD hh:mm:ss" plus "]".
  ASSERT_EQ(r, 21);
  EXPECT_TRUE(std::regex_match(d, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])"))) << d;
  // Precision cuts the date text like %s: four characters keep only the year, so 4 plus two
  // brackets gives 6.
  r = F(d, sizeof d, "[%.4t]");
  ASSERT_EQ(r, 6);
  EXPECT_TRUE(std::regex_match(d, std::regex(R"(\[\d{4}\])"))) << d;
}

}  // namespace
