#pragma once
// The host program's error: a chain of texts, outermost first. Reports show the whole
// chain joined by ": ", so the owner reads what failed and why in one line.

#include <string>
#include <utility>
#include <vector>

namespace vantorel_host {

class Error {
 public:
  explicit Error(std::string text) { chain_.push_back(std::move(text)); }

  // The same error with `text` as its new outermost context.
  Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  Error context(std::string text) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(text));
  }

  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // Every text of the chain joined by ": ".
  std::string to_string() const;

 private:
  std::vector<std::string> chain_;
};

}  // namespace vantorel_host
