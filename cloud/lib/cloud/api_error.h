#pragma once
// A refusal: the HTTP status and a short message for the JSON error body.
#include <stdexcept>
#include <string>

namespace velmora::cloud {

class ApiError : public std::runtime_error {
  public:
    ApiError(int status, const std::string& message, long long retry_after_seconds = 0)
        : std::runtime_error(message), status_(status), retry_after_(retry_after_seconds) {}
    int status() const { return status_; }
    // For 429: the seconds the client waits before trying again.
    long long retry_after() const { return retry_after_; }

  private:
    int status_;
    long long retry_after_;
};

}  // namespace velmora::cloud
