#pragma once
// The counted handle through which the application holds a connection: the Connection, the
// Connecting future and every stream half. When the last one goes, the connection is closed
// with code 0 and an empty reason (unless it already ended); the driver keeps running until
// the connection has drained.

#include <memory>
#include <utility>

namespace veltra::connection {

class ConnectionInner;

class ConnectionRef {
 public:
  // Takes the reference that creation counted.
  static ConnectionRef adopt(std::shared_ptr<ConnectionInner> inner) { return ConnectionRef(std::move(inner)); }
  // A further reference.
  static ConnectionRef counted(std::shared_ptr<ConnectionInner> inner);

  ConnectionRef(const ConnectionRef& other) : ConnectionRef(counted(other.inner_)) {}
  ConnectionRef(ConnectionRef&& other) noexcept = default;
  ConnectionRef& operator=(const ConnectionRef&) = delete;
  ConnectionRef& operator=(ConnectionRef&&) = delete;
  ~ConnectionRef();

  ConnectionInner& operator*() const { return *inner_; }
  ConnectionInner* operator->() const { return inner_.get(); }
  const std::shared_ptr<ConnectionInner>& shared() const { return inner_; }
  explicit operator bool() const { return static_cast<bool>(inner_); }

 private:
  explicit ConnectionRef(std::shared_ptr<ConnectionInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<ConnectionInner> inner_;
};

}  // namespace veltra::connection
