#include "platform/secrets.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace platform {

namespace {

using base::Fail;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kKeyFileName = "session.key";
// How long any exchange with the Secret Service may take: a service that
// hangs must not hang the program's start-up or a community call.
constexpr int kServiceLimitMs = 3000;

const SecretSchema* keySchema() {
  static const SecretSchema schema = {
      "com.brenvik.SolvenarPlays.SessionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}
constexpr const char* kPurpose = "community-session";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True when a Secret Service holds its name on the session bus now. Asked
// on a private connection without starting anything, so that a machine
// without one answers at once.
bool serviceRuns() {
  const std::string address = env("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) return false;
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kServiceLimitMs, nullptr, &err);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  } else {
    g_clear_error(&err);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

// Cancels `cancellable` when the time limit passes before the object goes.
class Deadline {
 public:
  explicit Deadline(GCancellable* c)
      : thread_([this, c] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, std::chrono::milliseconds(kServiceLimitMs), [this] { return done_; })) {
            g_cancellable_cancel(c);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

base::Result<SecretKey> decodeKey(std::string_view text, const std::string& where) {
  auto raw = base::DecodeBase64(base::TrimSpace(text));
  if (!raw || raw->size() != SecretKey{}.size()) return Fail("the key in " + where + " is damaged");
  SecretKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

std::string encodeKey(const SecretKey& key) {
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The key kept in the Secret Service; nothing when it holds none.
base::Result<std::optional<SecretKey>> serviceKey() {
  GCancellable* cancel = g_cancellable_new();
  GError* err = nullptr;
  gchar* text = nullptr;
  {
    Deadline limit(cancel);
    text = secret_password_lookup_sync(keySchema(), cancel, &err, "purpose", kPurpose, nullptr);
  }
  g_object_unref(cancel);
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    return Fail("secret service: " + msg);
  }
  if (!text) return std::optional<SecretKey>();
  auto key = decodeKey(text, "the secret service");
  secret_password_free(text);
  if (!key) return Fail(key.error());
  return std::optional<SecretKey>(*key);
}

base::Result<> storeServiceKey(const SecretKey& key) {
  GCancellable* cancel = g_cancellable_new();
  GError* err = nullptr;
  {
    Deadline limit(cancel);
    secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "AI Solvenar Plays community session key",
                               encodeKey(key).c_str(), cancel, &err, "purpose", kPurpose, nullptr);
  }
  g_object_unref(cancel);
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    return Fail("secret service: " + msg);
  }
  return {};
}

base::Result<std::string> keyDir() {
  std::string data = env("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') {
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    data = base::JoinPath(*home, ".local/share");
  }
  return base::JoinPath(base::JoinPath(data, "Brenvik"), "AI Solvenar Plays");
}

// The key in the key file; nothing when there is no file.
base::Result<std::optional<SecretKey>> fileKey(const std::string& path) {
  auto f = base::OpenFileNoFollow(path);
  if (!f) {
    if (!base::Exists(path)) return std::optional<SecretKey>();
    return Fail(f.error());
  }
  auto text = f->ReadAll(path, 256);
  if (!text) return Fail(text.error());
  auto key = decodeKey(*text, path);
  if (!key) return Fail(key.error());
  return std::optional<SecretKey>(*key);
}

// Writes a new key file unless another process made one first; answers
// the key that is in the file afterwards.
base::Result<SecretKey> createFileKey(const std::string& dir, const std::string& path, const SecretKey& fresh) {
  if (auto made = base::MakeDirs(dir, 0700); !made) return Fail(made.error());
  auto tmp = base::TempFile::Create(dir, ".session.key-");
  if (!tmp) return Fail(tmp.error());
  if (auto w = tmp->Handle().WriteAll(tmp->Path(), encodeKey(fresh) + "\n"); !w) return Fail(w.error());
  if (auto s = tmp->Handle().SyncAndClose(tmp->Path()); !s) return Fail(s.error());
  // A link never replaces: when two programs race, both end on the first key.
  if (::link(tmp->Path().c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return Fail(base::ErrnoError("link " + path, errno));
  }
  auto kept = fileKey(path);
  if (!kept) return Fail(kept.error());
  if (!*kept) return Fail("key file " + path + " vanished");
  return **kept;
}

}  // namespace

base::Result<SecretKey> UserSecretKey(bool create) {
  const bool service = serviceRuns();
  if (service) {
    auto key = serviceKey();
    if (key && *key) return **key;
  }
  auto dir = keyDir();
  if (!dir) return Fail(dir.error());
  const std::string path = base::JoinPath(*dir, kKeyFileName);
  auto key = fileKey(path);
  if (!key) return Fail(key.error());
  if (*key) return **key;
  if (!create) return Fail("no session key yet");

  SecretKey fresh;
  if (auto r = RandomBytes(fresh); !r) return Fail(r.error());
  if (service && storeServiceKey(fresh)) return fresh;
  return createFileKey(*dir, path, fresh);
}

}  // namespace platform
