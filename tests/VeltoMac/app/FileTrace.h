#pragma once

// What a program did to files, read from `strace -f -y` output: every path a call named (open, stat, mkdir,
// rename, link, unlink, access, …), with the folder of an `*at` call's descriptor put in front of a relative
// name and a path through a descriptor's magic link (/proc/self/fd/N/…) taken as the place it leads to, and
// whether the call wrote there. A call still unfinished when the trace ended (a program stuck in
// it) counts, and is kept apart: it names the place the program waits on.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test {

struct FileUse {
    bool written = false;
    // Used as a folder: made with mkdir, opened O_DIRECTORY, or above another path the program named.
    bool folder = false;
    // Renamed away: a file made under a name of its own for the moment, which differs from run to run.
    bool temporary = false;
    // How it was named: each call, with its flags for an open ("openat O_RDONLY|O_CLOEXEC", "access"). A
    // library that reads a file Velto's reader reads too opens it in a way of its own.
    std::set<std::string> ways;

    void merge(const FileUse& other) {
        written = written || other.written;
        folder = folder || other.folder;
        temporary = temporary || other.temporary;
        ways.insert(other.ways.begin(), other.ways.end());
    }
};

struct FileTrace {
    std::map<std::string, FileUse> paths;
    // Paths named by a call that had not returned when the trace ended.
    std::set<std::string> unfinished;
    // The path each thread named last: where a thread that is stuck, or reading for ever, was last seen.
    std::set<std::string> lastOfThreads;
};

namespace filetrace {

// The arguments of one traced call, split at the commas outside quotes, braces, brackets and strace's
// `<path>` decorations of descriptors.
inline std::vector<std::string> splitArguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < text.size())
                current += text[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '{' || c == '[' || c == '(')
            ++depth;
        else if (c == '}' || c == ']' || c == ')')
            --depth;
        // A descriptor's decoration: "3</a/b>" or "AT_FDCWD</a>".
        else if (c == '<' && !current.empty() && current.back() != ' ')
            ++depth;
        else if (c == '>' && depth > 0 && current.find('<') != std::string::npos)
            --depth;
        if (c == ',' && depth == 0) {
            arguments.push_back(current);
            current.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty()) arguments.push_back(current);
    return arguments;
}

// A quoted argument's text (strace's escapes undone); none for anything else.
inline std::optional<std::string> quoted(const std::string& argument) {
    if (argument.size() < 2 || argument.front() != '"') return std::nullopt;
    std::string text;
    for (size_t i = 1; i < argument.size() && argument[i] != '"'; ++i) {
        if (argument[i] != '\\' || i + 1 >= argument.size()) {
            text += argument[i];
            continue;
        }
        const char next = argument[++i];
        if (next == 'x' && i + 2 < argument.size()) {
            text += char(std::stoi(argument.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (next >= '0' && next <= '7') {
            size_t end = i;
            while (end < argument.size() && end < i + 3 && argument[end] >= '0' && argument[end] <= '7')
                ++end;
            text += char(std::stoi(argument.substr(i, end - i), nullptr, 8));
            i = end - 1;
        } else if (next == 'n') {
            text += '\n';
        } else if (next == 't') {
            text += '\t';
        } else {
            text += next;
        }
    }
    return text;
}

// The folder a descriptor argument stands for ("3</a/b>" is /a/b); none without a decoration.
inline std::optional<std::string> decoratedFolder(const std::string& argument) {
    const auto open = argument.find('<');
    if (open == std::string::npos || argument.back() != '>') return std::nullopt;
    return argument.substr(open + 1, argument.size() - open - 2);
}

inline std::string joined(const std::optional<std::string>& folder, const std::string& name) {
    std::filesystem::path path = name;
    if (path.is_relative() && folder) path = std::filesystem::path(*folder) / path;
    path = path.lexically_normal();
    // "a/b/" is the folder a/b.
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path.string();
}

// Whether `name` is `other` with a temporary file's six random characters after a dot (mkstemp's "XXXXXX").
inline bool temporaryNameOf(const std::string& name, const std::string& other) {
    if (name.size() != other.size() + 7 || name.compare(0, other.size(), other) != 0 ||
        name[other.size()] != '.')
        return false;
    return std::all_of(name.begin() + long(other.size()) + 1, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Which arguments of a call name a path (a descriptor's folder before a relative name where the call takes
// one), and whether the call writes there.
struct Shape {
    int folder;  // the descriptor argument, or -1
    int path;    // the name argument
    bool writes; // whatever its flags say
};

// What reading a trace keeps from one line to the next.
struct Reading {
    // What a thread named last, by thread.
    std::map<std::string, std::string> last;
    // What each descriptor number was last opened on, as strace decorates a call's result ("= 7</a/b>").
    std::map<std::string, std::string> descriptors;
};

// `path` with a descriptor's magic link at its start (/proc/self/fd/7/x, /proc/<pid>/fd/7/x) taken as the
// place that descriptor was opened on (/a/b/x): a library handed such a path names that place through it.
inline std::string throughDescriptor(const Reading& reading, const std::string& path) {
    std::string_view rest = path;
    if (!rest.starts_with("/proc/")) return path;
    rest.remove_prefix(6);
    const auto slash = rest.find('/');
    const std::string_view owner = rest.substr(0, slash);
    if (slash == std::string_view::npos ||
        !(owner == "self" || owner == "thread-self" || std::all_of(owner.begin(), owner.end(), [](char c) {
              return std::isdigit(static_cast<unsigned char>(c));
          })))
        return path;
    rest.remove_prefix(slash + 1);
    if (!rest.starts_with("fd/")) return path;
    rest.remove_prefix(3);
    const auto end = rest.find('/');
    const auto found = reading.descriptors.find(std::string(rest.substr(0, end)));
    if (found == reading.descriptors.end()) return path;
    return end == std::string_view::npos ? found->second
                                         : joined(found->second, std::string(rest.substr(end + 1)));
}

// One line of the trace (with or without a pid before it).
inline void readLine(FileTrace& trace, Reading& reading, std::string line) {
    const std::string thread = line.substr(0, line.find(' '));
    // A descriptor a call gave back, with what it was opened on: "... = 7</a/b>".
    if (const auto result = line.rfind(") = "); result != std::string::npos) {
        const std::string given = line.substr(result + 4);
        const auto open = given.find('<');
        if (open != std::string::npos && open > 0 && given.back() == '>' &&
            std::all_of(given.begin(), given.begin() + long(open),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            reading.descriptors[given.substr(0, open)] = given.substr(open + 1, given.size() - open - 2);
    }
    // The call, and an open's flags.
    std::string way;
    const auto note = [&](const std::string& path, bool written, bool folder, bool unfinished,
                          bool temporary = false) {
        if (path.empty() || path.front() != '/') return;
        auto& use = trace.paths[path];
        use.written = use.written || written;
        use.folder = use.folder || folder;
        use.temporary = use.temporary || temporary;
        use.ways.insert(way);
        if (unfinished) trace.unfinished.insert(path);
        reading.last[thread] = path;
    };
    size_t start = 0;
    while (start < line.size() &&
           (std::isdigit(static_cast<unsigned char>(line[start])) || line[start] == ' '))
        ++start;
    line.erase(0, start);
    // What a resumed call adds is its result: the path came on its first line.
    if (line.rfind("<...", 0) == 0 || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) return;
    const auto open = line.find('(');
    if (open == std::string::npos) return;
    const std::string name = line.substr(0, open);
    way = name;
    const bool unfinished = line.find("<unfinished ...>") != std::string::npos;
    std::string rest = line.substr(open + 1);
    if (unfinished) {
        rest.erase(rest.find("<unfinished ...>"));
        while (!rest.empty() && rest.back() == ' ')
            rest.pop_back();
    }
    else if (const auto result = rest.rfind(") = "); result != std::string::npos)
        rest.erase(result);
    const auto arguments = splitArguments(rest);
    const auto argument = [&](int i) { return i >= 0 && size_t(i) < arguments.size() ? arguments[i] : ""; };
    const auto at = [&](int folder, int path, bool written, bool isFolder = false, bool temporary = false) {
        const auto text = quoted(argument(path));
        if (!text || text->empty()) return;
        note(throughDescriptor(reading,
                               joined(folder >= 0 ? decoratedFolder(argument(folder)) : std::nullopt, *text)),
             written, isFolder, unfinished, temporary);
    };
    // Flags that make an open a write, in open's and openat2's forms.
    const auto writesByFlags = [](const std::string& flags) {
        for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
            if (flags.find(flag) != std::string::npos) return true;
        return false;
    };
    if (name == "open" || name == "creat") {
        const std::string flags = argument(1);
        way += " " + flags;
        at(-1, 0, name == "creat" || writesByFlags(flags), flags.find("O_DIRECTORY") != std::string::npos);
    } else if (name == "openat" || name == "openat2") {
        const std::string flags = argument(2);
        way += " " + flags;
        at(0, 1, writesByFlags(flags), flags.find("O_DIRECTORY") != std::string::npos);
    } else if (name == "mkdir") {
        at(-1, 0, true, true);
    } else if (name == "mkdirat") {
        at(0, 1, true, true);
    } else if (name == "rename" || name == "link" || name == "symlink") {
        if (name != "symlink") at(-1, 0, true, false, name == "rename");
        at(-1, 1, true);
    } else if (name == "renameat" || name == "renameat2" || name == "linkat") {
        at(0, 1, true, false, name != "linkat");
        at(2, 3, true);
    } else if (name == "symlinkat") {
        at(1, 2, true);
    } else if (name == "unlink" || name == "rmdir" || name == "chmod" || name == "truncate" ||
               name == "chown" || name == "lchown") {
        at(-1, 0, true);
    } else if (name == "unlinkat" || name == "fchmodat" || name == "fchownat" || name == "utimensat") {
        at(0, 1, true);
    } else if (name == "newfstatat" || name == "statx" || name == "faccessat" || name == "faccessat2" ||
               name == "readlinkat" || name == "name_to_handle_at") {
        at(0, 1, false);
    } else if (name == "inotify_add_watch") {
        at(-1, 1, false);
    } else if (name == "execve" || name == "execveat") {
        // What a started program is, not a file of the user's that Velto opens.
    } else {
        // stat, lstat, access, readlink, statfs, chdir, getxattr and the like: a name, read.
        at(-1, 0, false);
    }
}

} // namespace filetrace

// The trace in `file`.
inline FileTrace readFileTrace(const std::filesystem::path& file) {
    FileTrace trace;
    filetrace::Reading reading;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        filetrace::readLine(trace, reading, line);
    for (const auto& [thread, path] : reading.last)
        trace.lastOfThreads.insert(path);
    // A file made under a name of the moment beside the one it becomes, whichever way it then took that name.
    for (auto& [path, use] : trace.paths) {
        const auto dot = path.rfind('.');
        if (dot != std::string::npos && trace.paths.count(path.substr(0, dot)) &&
            filetrace::temporaryNameOf(path, path.substr(0, dot)))
            use.temporary = true;
    }
    // A folder above a path the program named was one, whether or not it was named itself.
    for (const auto& [path, use] : trace.paths)
        for (auto parent = std::filesystem::path(path).parent_path(); parent != parent.root_path();
             parent = parent.parent_path())
            if (auto found = trace.paths.find(parent.string()); found != trace.paths.end())
                found->second.folder = true;
    return trace;
}

} // namespace velto::test
