// The final table: one row per check with its value and PASS or FAIL, and
// the details of failed checks below it.
#pragma once

#include <string>
#include <vector>

namespace vorlaine::soak {

class Report {
 public:
  void row(const std::string& check, const std::string& value, bool pass, const std::vector<std::string>& details = {});
  // Prints the table (and up to a few details per failed row); returns whether every row passed.
  bool print() const;

 private:
  struct Row {
    std::string check, value;
    bool pass;
    std::vector<std::string> details;
  };
  std::vector<Row> rows_;
};

}  // namespace vorlaine::soak
