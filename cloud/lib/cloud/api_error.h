#pragma once
// A refusal: the HTTP status and a short message for the JSON error body.
#include <stdexcept>
#include <string>

namespace velmora::cloud {

class ApiError : public std::runtime_error {
  public:
    ApiError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

}  // namespace velmora::cloud
