// The benchmark's report: tables of text cells, printed aligned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Table {
 public:
  explicit Table(std::string title) : title_(std::move(title)) {}
  void header(std::vector<std::string> cells) { header_ = std::move(cells); }
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void note(std::string text) { notes_.push_back(std::move(text)); }
  bool empty() const { return rows_.empty() && notes_.empty(); }
  std::string render() const;

 private:
  std::string title_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> notes_;
};

// Number formats for cells.
std::string fixed(double v, int decimals);
std::string withUnit(double v, int decimals, const char* unit);
std::string ratio(double ours, double theirs);  // "2.35x"; "-" when theirs is not positive
