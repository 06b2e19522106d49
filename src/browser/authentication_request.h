#pragma once

#include <string>

namespace korvela::browser {

// A site's demand for a user name and password, held open until it is
// answered. Whoever holds it answers or cancels it once; a request that is
// dropped without either is cancelled, so the engine never waits forever.
class AuthenticationRequest {
 public:
  virtual ~AuthenticationRequest() = default;

  // The address that asks for credentials, as fully as the engine knows it.
  virtual std::string Uri() const = 0;
  // Hands the credentials to the engine for this request only; nothing is
  // stored.
  virtual void Authenticate(const std::string& user_name, const std::string& password) = 0;
  virtual void Cancel() = 0;
  virtual bool Answered() const = 0;
};

}  // namespace korvela::browser
