// The figures a comparison collects: every run of every measure by player, and what the tables
// make of them (medians and ranges, verdicts against a target, ratios).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace compare {

// One run's figure: a value, or none because the run did not count (missing) or the awaited
// event never came (never).
enum class outcome { value, missing, never };
struct figure {
    outcome kind = outcome::missing;
    double value = 0;
};
figure value_of(double v);

// Every run's figure, by measure and then by player (or server, or way).
using figure_book = std::map<std::string, std::map<std::string, std::vector<figure>>>;

// Adds a run's figure `f` of `measure` for `name` to `book`.
void note(figure_book& book, const std::string& measure, const std::string& name, figure f);

// Whether `book` holds any run of `measure`.
bool has(const figure_book& book, const std::string& measure);

// `value` with `decimals` decimals.
std::string fixed(double value, int decimals);

double median(std::vector<double> v);

// "median (min-max)" of `measure` for `name`, runs without a figure shown as missing and a
// return that never came as never; "-" when `name` has no run of it.
std::string summary(const figure_book& book, const std::string& measure, const std::string& name,
                    int decimals);

// The median (or with `largest` the largest) of `measure` for `name`; nothing when any run
// lacks a figure, so that a verdict cannot pass on the runs that worked.
std::optional<double> pick(const figure_book& book, const std::string& measure,
                           const std::string& name, bool largest = false);

// "`t`: met" when `ours` is within `limit`, else MISSED (also when either is missing).
std::string verdict(std::optional<double> ours, std::optional<double> limit, const std::string& t);

// `a` / `b` with two decimals, or NA.
std::string ratio(std::optional<double> a, std::optional<double> b);

std::optional<double> scaled(std::optional<double> a, double by);

// A Markdown row: `label`, the summary of `measure` for each of `names`, then `target` unless
// it is empty.
std::string row(const figure_book& book, const std::string& measure, const std::string& label,
                int decimals, const std::string& target, const std::vector<std::string>& names);

} // namespace compare
