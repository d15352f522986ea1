// The figures of a comparison and what its tables make of them.
#include "figures.h"

#include <algorithm>
#include <cstdio>

namespace compare {

// Stores the outcome of every run under its measure and name, and turns those lists into table
// cells and verdicts. Runs without a value stay in the book: summary counts them beside the
// median, while pick gives nothing as soon as it meets one. That empty result passes through
// scaled and ends as MISSED in verdict or NA in ratio.
figure value_of(double v) {
    return {outcome::value, v};
}

void note(figure_book& book, const std::string& measure, const std::string& name, figure f) {
    // Both map levels are created on first use, so a measure whose runs all went missing still
    // counts as present for has.
    book[measure][name].push_back(f);
}

bool has(const figure_book& book, const std::string& measure) {
    return book.count(measure) > 0;
}

std::string fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Sorts its own copy, so the caller's order stays. {3, 1, 10, 2} gives (2 + 3) / 2 = 2.5; an empty
// list gives 0, which is why summary and pick check for that first.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Values 1, 4 and 2 plus one run that never came give, with one decimal, "2.0 (1.0-4.0) [never in
// 1/4]". With no values at all the notes stand alone, without brackets.
std::string summary(const figure_book& book, const std::string& measure, const std::string& name,
                    int decimals) {
    auto m = book.find(measure);
    if (m == book.end() || !m->second.count(name)) {
        return "-";
    }
    const std::vector<figure>& runs = m->second.at(name);
    std::vector<double> v;
    size_t missing = 0, never = 0;
    for (const figure& f : runs) {
        // The void casts give all the branches the type of push_back, as the conditional operator
        // needs.
        f.kind == outcome::value     ? v.push_back(f.value)
        : f.kind == outcome::missing ? void(missing++)
                                     : void(never++);
    }
    std::string text, notes;
    if (!v.empty()) {
        auto [low, high] = std::minmax_element(v.begin(), v.end());
        text = fixed(median(v), decimals) + " (" + fixed(*low, decimals) + "-" +
               fixed(*high, decimals) + ")";
    }
    std::string total = std::to_string(runs.size());
    if (never) {
        notes = "never in " + std::to_string(never) + "/" + total;
    }
    if (missing) {
        notes += (notes.empty() ? "" : ", ") + std::string("missing ") + std::to_string(missing) +
                 "/" + total;
    }
    return text.empty() ? notes : notes.empty() ? text : text + " [" + notes + "]";
}

std::optional<double> pick(const figure_book& book, const std::string& measure,
                           const std::string& name, bool largest) {
    auto m = book.find(measure);
    if (m == book.end() || !m->second.count(name)) {
        return std::nullopt;
    }
    std::vector<double> v;
    for (const figure& f : m->second.at(name)) {
        if (f.kind != outcome::value) {
            return std::nullopt;
        }
        v.push_back(f.value);
    }
    if (v.empty()) {
        return std::nullopt;
    }
    return largest ? *std::max_element(v.begin(), v.end()) : median(v);
}

std::string verdict(std::optional<double> ours, std::optional<double> limit, const std::string& t) {
    if (!ours || !limit) {
        return t + ": MISSED (runs missing or never)";
    }
    // The limit is inclusive: a figure equal to it is met.
    return t + ": " + (*ours <= *limit ? "met" : "MISSED");
}

std::string ratio(std::optional<double> a, std::optional<double> b) {
    return a && b && *b != 0 ? fixed(*a / *b, 2) : "NA";
}

std::optional<double> scaled(std::optional<double> a, double by) {
    return a ? std::optional<double>(*a * by) : std::nullopt;
}

// Every name gets a cell, if only "-", so the columns keep the order of names. An empty target
// adds no cell at all, so the header must match.
std::string row(const figure_book& book, const std::string& measure, const std::string& label,
                int decimals, const std::string& target, const std::vector<std::string>& names) {
    std::string text = "| " + label + " |";
    for (const std::string& name : names) {
        text += " " + summary(book, measure, name, decimals) + " |";
    }
    return text + (target.empty() ? "" : " " + target + " |") + "\n";
}

} // namespace compare
