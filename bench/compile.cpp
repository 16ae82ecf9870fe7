/*
 * Builds the yardstick from the program's own build flags and supplies stripped sizes and system
 * call names for the report. program_flags filters the flags file, and its result goes into
 * compile_yardstick, which runs the compiler through run_command. A failure in either ends the
 * benchmark, while stripped_size and syscall_names answer with NaN or an empty list and let it go
 * on.
 */
#include "compile.h"

#include "util.h"

#include <limits>
#include <sys/stat.h>

namespace {

// Code generation is what the yardstick must share; warnings change no code.
bool is_warning(const std::string& flag)
{
    // These three prefixes hand options to the linker, assembler and preprocessor, so -Wl,-O1 is
    // kept while -Wall is dropped.
    return flag.rfind("-W", 0) == 0 && flag.rfind("-Wl,", 0) != 0 && flag.rfind("-Wa,", 0) != 0 &&
           flag.rfind("-Wp,", 0) != 0;
}

// C++ alone: a C compiler would only warn that it ignores them.
bool is_cxx_only(const std::string& flag)
{
    return flag == "-fno-rtti" || flag == "-fno-threadsafe-statics" || flag == "-fvisibility-inlines-hidden" ||
           flag.rfind("-std=", 0) == 0;
}

}  // namespace

std::vector<std::string> program_flags(const std::string& path)
{
    std::string text = read_file(path);
    if (text.empty())
        die("cannot read the program's flags from " + path +
            " (build the bench target, or give --yardstick-flags)");
    std::vector<std::string> flags;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string flag = text.substr(at, nl - at);
        at = nl + 1;
        if (!flag.empty() && !is_warning(flag) && !is_cxx_only(flag))
            flags.push_back(flag);
    }
    return flags;
}

std::string compile_yardstick(const std::string& cc, const std::vector<std::string>& flags,
    const std::string& source, const std::string& out)
{
    std::vector<std::string> words{cc};
    words.insert(words.end(), flags.begin(), flags.end());
    words.insert(words.end(), {"-o", out, source});
    std::string command;
    // Joined with blanks for display only; run_command gets the words separately, so the joined
    // text is not quoted for a shell.
    for (const std::string& w : words)
        command += (command.empty() ? "" : " ") + w;
    if (run_command(words, nullptr) != 0)
        die("cannot compile the yardstick: " + command);
    return command;
}

double stripped_size(const std::string& binary, const std::string& out)
{
    struct stat st;
    if (run_command({"strip", "-o", out, binary}, nullptr) != 0 || stat(out.c_str(), &st) != 0)
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(st.st_size);
}

std::vector<std::string> syscall_names(const std::string& cc)
{
    std::string macros;
    std::vector<std::string> names;
    if (run_command({cc, "-dM", "-E", "-include", "sys/syscall.h", "-x", "c", "/dev/null"}, &macros) != 0)
        return names;
    // A line "#define __NR_write 1" sets names[1] to "write". Numbers without a line of their own
    // keep an empty name, which calls.cpp prints as the number.
    const std::string prefix = "#define __NR_";
    size_t at = 0;
    while ((at = macros.find(prefix, at)) != std::string::npos) {
        at += prefix.size();
        size_t space = macros.find(' ', at);
        size_t nl = macros.find('\n', at);
        // A space found beyond the line's end means that this macro has no value.
        if (space == std::string::npos || nl == std::string::npos || space > nl)
            continue;
        std::string value = macros.substr(space + 1, nl - space - 1);
        // Plain numbers only: an alias or an expression names no new call.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            continue;
        size_t nr = std::stoul(value);
        if (nr >= 4096)
            continue;
        if (names.size() <= nr)
            names.resize(nr + 1);
        names[nr] = macros.substr(at, space - at);
    }
    return names;
}
