#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

// Owning pointers for what GLib's C calls hand over: memory to g_free, a
// GError, a reference to a GObject. The gtkmm parts of the program use
// Glib::RefPtr instead; these are for the C objects gtkmm does not wrap
// (the web engine's, GDK's GL context).
namespace korvela::toolkit {

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
// A string (or other block) that its maker says to free with g_free.
template <typename T = char>
using GOwned = std::unique_ptr<T, GFreeDeleter>;

// The text of a string handed over with g_free, or "" for null.
inline std::string TakeString(gchar* text) {
  const GOwned<gchar> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// The error slot of one GLib call: pass Out() as its GError** argument; the
// error, if any, is freed with the slot.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  ~GErrorSlot() { g_clear_error(&error_); }
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;

  GError** Out() {
    g_clear_error(&error_);
    return &error_;
  }
  const GError* Get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string Message() const { return error_ && error_->message ? error_->message : ""; }

 private:
  GError* error_ = nullptr;
};

// One reference to a GObject, dropped with the owner.
template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (what a *_new call returns).
  static GObjectRef Adopt(T* object) { return GObjectRef(object); }
  // Adds a reference of its own to an object someone else owns.
  static GObjectRef Share(T* object) {
    if (object) g_object_ref(object);
    return GObjectRef(object);
  }
  // Takes over a floating reference (a new widget) by sinking it.
  static GObjectRef Sink(T* object) {
    if (object) g_object_ref_sink(object);
    return GObjectRef(object);
  }

  ~GObjectRef() { reset(); }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace korvela::toolkit
