/*
 * Turns values into text that the report page and the results file can carry: numbers with a fixed
 * count of decimals, JSON string literals, HTML-escaped text, and text with the user's home folder
 * replaced by "~". The helpers share no state, and scrubHome without candidates reads the
 * environment again on every call through homeDirectoryCandidates.
 */
#include "report_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qlmr {

std::string formatNumber(double value, int decimals) {
    constexpr const char* kNoFigure = "\xE2\x80\x93";
    if (!std::isfinite(value))
        return kNoFigure;
    char text[64];
    // snprintf returns the length the whole text would need, so a length of 64 or more means the
    // text was cut short. For example, 1e70 with 2 decimals needs more than 63 bytes and gives the
    // dash.
    const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    if (length < 0 || length >= static_cast<int>(sizeof text))
        return kNoFigure;
    return text;
}

std::string jsonQuote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            quoted += ' ';
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string htmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

std::vector<std::string> homeDirectoryCandidates() {
    std::vector<std::string> candidates;
    auto add = [&](const char* value) { candidates.emplace_back(value ? value : ""); };
    add(std::getenv("HOME"));
    add(std::getenv("USERPROFILE"));
    const char* drive = std::getenv("HOMEDRIVE");
    const char* path = std::getenv("HOMEPATH");
    // An empty entry keeps the three positions fixed even when a variable is unset, and scrubHome
    // skips it as too short.
    candidates.emplace_back(drive && path ? std::string(drive) + path : std::string());
    return candidates;
}

std::string scrubHome(std::string_view text, const std::vector<std::string>& candidates) {
    std::string result(text);
    for (const std::string& home : candidates) {
        // Short values such as "/" or "C:" would blank out ordinary text.
        if (home.size() < 4)
            continue;
        // The search starts again at the front after each replacement. Each replacement shortens
        // the text by at least three bytes, so the loop ends.
        for (std::size_t at = result.find(home); at != std::string::npos; at = result.find(home))
            result.replace(at, home.size(), "~");
    }
    return result;
}

std::string scrubHome(std::string_view text) { return scrubHome(text, homeDirectoryCandidates()); }

} // namespace qlmr
