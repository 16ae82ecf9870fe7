// Fuzzes the rule that decides which process a PID file names: parse_pid on
// the raw bytes, and pidfile_read on a file holding them.  Every answer is
// compared with a slow, plainly written model of the same rule, so a wrong
// pid is caught as surely as a crash.

#include "pidfile.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// pidfile_read looks at no more than this many bytes of a file.
constexpr size_t read_bound = 4096;

[[noreturn]] void violated(const char* what, pid_t got, pid_t want, size_t size)
{
    (void)fprintf(stderr, "pidfile fuzz: %s: got %d, want %d (input of %zu bytes)\n", what, got, want, size);
    abort();
}

bool is_blank(char c)
{
    return c != '\0' && strchr(" \t\n\v\f\r", c) != nullptr;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Where the digits of text start: after the blanks and an optional sign.
size_t digits_start(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    return i;
}

// The rule: blanks, an optional sign, decimal digits, anything after them
// ignored.  Only a value in 1..INT_MAX names a process.  If the text is only
// a prefix of the file, digits that run to its end may go on past it and
// name nothing.
pid_t model(std::string_view text, bool complete)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t first = i;
    unsigned long long value = 0;
    bool too_big = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (!too_big)
            value = value * 10 + static_cast<unsigned long long>(text[i] - '0');
        if (value > static_cast<unsigned long long>(INT_MAX))
            too_big = true;
    }
    if (i == first)
        return 0;  // no digits
    if (i == text.size() && !complete)
        return 0;  // the digits may go on past the prefix
    if (negative || too_big || value == 0)
        return 0;
    return static_cast<pid_t>(value);
}

void check_parse(std::string_view text)
{
    for (bool complete : {false, true}) {
        pid_t got = parse_pid(text, complete);
        if (got < 0)
            violated("parse_pid gave a negative pid", got, model(text, complete), text.size());
        if (got != model(text, complete))
            violated(
                complete ? "parse_pid(complete)" : "parse_pid(prefix)", got, model(text, complete), text.size());
    }
    // Whatever follows a prefix that names a process cannot change which.
    pid_t prefix = parse_pid(text, false);
    if (prefix > 0) {
        std::string longer(text);
        longer += '9';
        if (parse_pid(longer, true) != prefix)
            violated("a longer file changed the prefix's answer", parse_pid(longer, true), prefix, text.size());
    }
}

int memfd()
{
    static int fd = memfd_create("pidfile", MFD_CLOEXEC);
    if (fd < 0) {
        perror("memfd_create");
        abort();
    }
    return fd;
}

void check_file(std::string_view content, size_t input_size)
{
    int fd = memfd();
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        perror("memfd");
        abort();
    }
    pid_t got = pidfile_read(fd);
    pid_t want = model(content.substr(0, read_bound), content.size() < read_bound);
    if (got < 0)
        violated("pidfile_read failed or gave a negative pid", got, want, input_size);
    if (got != want)
        violated("pidfile_read", got, want, input_size);
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || static_cast<size_t>(at) > read_bound)
        violated("pidfile_read read past its bound", static_cast<pid_t>(at), static_cast<pid_t>(read_bound),
            input_size);
}

// The input padded out to a length at the read bound (one short of it, on
// it, one past it), with blanks before it or zeros before its digits, so
// that small inputs reach the edge of the bounded prefix.
std::string at_the_bound(std::string_view text)
{
    size_t total = read_bound - 1 + text.size() / 4 % 3;
    bool zeros = text.size() / 12 % 2 != 0;
    size_t at = zeros ? digits_start(text) : 0;
    std::string padded(text.substr(0, at));
    padded.append(total - text.size(), zeros ? '0' : ' ');
    padded.append(text.substr(at));
    return padded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exactly sized copy: a read one byte past the input is an
    // AddressSanitizer report, not a silent look at libFuzzer's buffer.
    std::unique_ptr<char[]> copy(new char[size]);
    if (size > 0)
        memcpy(copy.get(), data, size);
    std::string_view text(copy.get(), size);

    check_parse(text);
    check_file(text, size);
    // A padded file costs far more to scan than the input, so only every
    // fourth input length takes the trip to the bound.
    if (size % 4 == 0 && size < read_bound)
        check_file(at_the_bound(text), size);
    return 0;
}
