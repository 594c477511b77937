// dorvfs: command lines for the host's shell.
#include "dorvfs_shell.h"

#include <map>
#include <stdio.h>

namespace {

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string touchOf(const char *which, const struct timespec &t)
{
    char text[80];
    snprintf(text, sizeof text, "touch -c %s-d @%lld.%09ld --", which,
             static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}

} // namespace

std::string dfs_shell_quote(const std::string &text)
{
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    out += "'";
    return out;
}

std::string dfs_touch_command(const std::string &path, const struct timespec t[2], bool link)
{
    std::string h = link ? "-h " : "";
    std::string target = " " + dfs_shell_quote(path);
    const struct timespec &a = t[0], &m = t[1];
    // Both to now, or both to one time: one touch sets both.
    if (a.tv_nsec == UTIME_NOW && m.tv_nsec == UTIME_NOW)
        return "touch -c " + h + "--" + target;
    if (a.tv_nsec != UTIME_OMIT && a.tv_nsec != UTIME_NOW && sameTime(a, m))
        return touchOf(h.c_str(), a) + target;
    // Else one for each time given, the second only after the first
    // worked.
    std::string command;
    const char *which[2] = {"-a ", "-m "};
    for (int i = 0; i < 2; i++) {
        if (t[i].tv_nsec == UTIME_OMIT)
            continue;
        if (!command.empty())
            command += " && ";
        std::string flags = h + which[i];
        command += t[i].tv_nsec == UTIME_NOW ? "touch -c " + flags + "--" : touchOf(flags.c_str(), t[i]);
        command += target;
    }
    return command;
}

std::vector<std::string> dfs_touch_commands(const std::vector<DfsTouch> &touches, size_t lineMax)
{
    // Touch command (which times, when) to the paths that want it.
    std::map<std::string, std::vector<std::string>> groups;
    for (const DfsTouch &touch : touches) {
        const struct timespec &a = touch.t[0], &m = touch.t[1];
        bool setA = a.tv_nsec != UTIME_OMIT, setM = m.tv_nsec != UTIME_OMIT;
        if (setA && setM && sameTime(a, m)) {
            groups[touchOf("", a)].push_back(touch.path);
            continue;
        }
        if (setA)
            groups[touchOf("-a ", a)].push_back(touch.path);
        if (setM)
            groups[touchOf("-m ", m)].push_back(touch.path);
    }
    // Each touch with as many paths as fit a line.
    std::vector<std::string> parts;
    for (const auto &[touch, paths] : groups) {
        std::string part;
        for (const std::string &path : paths) {
            std::string quoted = " " + dfs_shell_quote(path);
            if (!part.empty() && part.size() + quoted.size() > lineMax) {
                parts.push_back(part);
                part.clear();
            }
            if (part.empty())
                part = touch;
            part += quoted;
        }
        if (!part.empty())
            parts.push_back(part);
    }
    // Touches joined into lines; each runs whatever the others gave.
    std::vector<std::string> commands;
    for (const std::string &part : parts) {
        if (!commands.empty() && commands.back().size() + 2 + part.size() <= lineMax)
            commands.back() += "; " + part;
        else
            commands.push_back(part);
    }
    return commands;
}
