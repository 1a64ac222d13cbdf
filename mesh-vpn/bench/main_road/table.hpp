#pragma once
// The results of a run as tables, one per path: the median of every figure over the rounds,
// the road's ratio to OpenVPN (the median of the rounds' ratios), and the goal it is held to
// beside it.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "paths.hpp"
#include "system.hpp"

namespace main_road_bench {

// results[path][test][system]: one Figures per round.
using Results = std::map<std::string, std::map<std::string, std::map<std::string, std::vector<Figures>>>>;

inline double median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return NOT_MEASURED;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

enum class Goal {
  None,
  RatioAtLeast,           // road/OpenVPN at least `bound`; road/wg-go at least `stretch_wg` as a stretch
  RatioAtMost,            // road/OpenVPN at most `bound`
  NoMoreThanOpenVpn,      // the road's median at most OpenVPN's plus `bound`
  AtLeastOpenVpn,         // the road's median at least OpenVPN's
  NoMoreThanWg,           // the road's median at most wireguard-go's
  AtMost,                 // the road's median at most `bound`
};

struct Row {
  std::string test;
  std::string label;
  double Figures::*figure;
  int decimals;
  Goal goal = Goal::None;
  double bound = 0;
  double stretch_wg = 0;
  bool only_with_loss = false;  // the goal holds on lossy paths only
};

struct Verdict {
  std::string path;
  std::string what;
  bool met = false;
};

class Table {
 public:
  Table(const Results& results, const std::vector<System>& systems) : results_(results), systems_(systems) {}

  // Prints the path's table; adds a verdict for each goal it could judge.
  void print(const PathSpec& path, const std::vector<std::pair<std::string, std::string>>& tests,
             const std::vector<Row>& rows, std::vector<Verdict>& verdicts) const {
    if (!results_.contains(path.name)) return;
    const auto& by_test = results_.at(path.name);
    std::printf("\n== %s\n%-34s %-17s", path.label.c_str(), "test", "figure");
    for (const System& system : systems_) std::printf(" %9s", system.label.c_str());
    std::printf("  %12s  %-30s %s\n", "road/OpenVPN", "goal", "met");
    for (const Row& row : rows) {
      if (!by_test.contains(row.test)) continue;
      const auto& runs = by_test.at(row.test);
      const auto label = std::find_if(tests.begin(), tests.end(), [&](const auto& t) { return t.first == row.test; });
      std::printf("%-34s %-17s", label == tests.end() ? row.test.c_str() : label->second.c_str(), row.label.c_str());
      std::map<std::string, double> medians;
      for (const System& system : systems_) {
        std::vector<double> values;
        if (runs.contains(system.name)) {
          for (const Figures& figures : runs.at(system.name)) values.push_back(figures.*row.figure);
        }
        medians[system.name] = median(values);
        if (std::isnan(medians[system.name])) {
          std::printf(" %9s", "-");
        } else {
          std::printf(" %9.*f", row.decimals, medians[system.name]);
        }
      }
      const double to_openvpn = ratio(runs, row, "openvpn");
      if (std::isnan(to_openvpn)) {
        std::printf("  %12s", "-");
      } else {
        std::printf("  %11.2fx", to_openvpn);
      }
      const auto [goal, met] = judge(runs, row, path, medians, to_openvpn);
      std::string verdict;
      for (const bool held : met) verdict += (verdict.empty() ? "" : " / ") + std::string(held ? "yes" : "NO");
      std::printf("  %-30s %s\n", goal.c_str(), verdict.c_str());
      for (std::size_t i = 0; i < met.size(); ++i) {
        verdicts.push_back({path.label, (label == tests.end() ? row.test : label->second) + ", " + row.label +
                                            (i == 0 ? "" : " (stretch)") + ": " + goal,
                            met[i]});
      }
    }
  }

 private:
  using Runs = std::map<std::string, std::vector<Figures>>;

  static bool known(double value) { return !std::isnan(value); }

  // The median of the rounds' ratios road / other.
  static double ratio(const Runs& runs, const Row& row, const std::string& other) {
    if (!runs.contains("road") || !runs.contains(other)) return NOT_MEASURED;
    const auto& road = runs.at("road");
    const auto& them = runs.at(other);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(road.size(), them.size()); ++i) {
      if (them[i].*row.figure > 0) ratios.push_back(road[i].*row.figure / them[i].*row.figure);
    }
    return median(ratios);
  }

  // The goal's text and whether it was met (and its stretch, where it has one); nothing when
  // it could not be judged.
  static std::pair<std::string, std::vector<bool>> judge(const Runs& runs, const Row& row, const PathSpec& path,
                                                         std::map<std::string, double>& medians, double to_openvpn) {
    if (row.goal == Goal::None || (row.only_with_loss && path.loss <= 0)) return {};
    char text[96] = {};
    std::vector<bool> met;
    const double road = medians.contains("road") ? medians["road"] : NOT_MEASURED;
    const double openvpn = medians.contains("openvpn") ? medians["openvpn"] : NOT_MEASURED;
    const double wg = medians.contains("wg") ? medians["wg"] : NOT_MEASURED;
    switch (row.goal) {
      case Goal::None:
        break;
      case Goal::RatioAtLeast: {
        const double to_wg = ratio(runs, row, "wg");
        if (known(to_wg)) {
          std::snprintf(text, sizeof text, ">= %.1fx; wg-go %.2fx (>= %.1fx)", row.bound, to_wg, row.stretch_wg);
        } else {
          std::snprintf(text, sizeof text, ">= %.1fx; wg-go >= %.1fx", row.bound, row.stretch_wg);
        }
        if (known(to_openvpn)) met.push_back(to_openvpn >= row.bound);
        if (known(to_openvpn) && known(to_wg)) met.push_back(to_wg >= row.stretch_wg);
        break;
      }
      case Goal::RatioAtMost:
        std::snprintf(text, sizeof text, "<= %.1fx", row.bound);
        if (known(to_openvpn)) met.push_back(to_openvpn <= row.bound);
        break;
      case Goal::NoMoreThanOpenVpn:
        if (row.bound > 0) {
          std::snprintf(text, sizeof text, "<= OpenVPN's + %.1f", row.bound);
        } else {
          std::snprintf(text, sizeof text, "<= OpenVPN's");
        }
        if (known(road) && known(openvpn)) met.push_back(road <= openvpn + row.bound);
        break;
      case Goal::AtLeastOpenVpn:
        std::snprintf(text, sizeof text, ">= OpenVPN's");
        if (known(road) && known(openvpn)) met.push_back(road >= openvpn);
        break;
      case Goal::NoMoreThanWg:
        std::snprintf(text, sizeof text, "<= wg-go's");
        if (known(road) && known(wg)) met.push_back(road <= wg);
        break;
      case Goal::AtMost:
        std::snprintf(text, sizeof text, "<= %.1f", row.bound);
        if (known(road)) met.push_back(road <= row.bound);
        break;
    }
    return {text, met};
  }

  const Results& results_;
  const std::vector<System>& systems_;
};

}  // namespace main_road_bench
