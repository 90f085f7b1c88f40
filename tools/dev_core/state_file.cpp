/*
 * Turns a SavedState into checksummed JSON text and back, and moves such text to and from disk.
 * LoadStateFile reads the whole file and passes it to DecodeState, which checks the outer object
 * and the checksum before it decodes the devices one by one. EncodeState and WriteStateFile are
 * separate steps that the caller joins. Errors travel up as Results, gaining the member, the
 * device or the path on the way, and the first one ends the work, so a partly decoded state is
 * never returned.
 */
#include "state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include "driversdk/json.hpp"
#include "wire.hpp"

namespace devcore {

namespace json = driversdk::json;
using driversdk::Fail;
using driversdk::Result;
using Kind = json::Node::Kind;

namespace {

constexpr std::string_view kFormat = "dev_core state";
// Reading demands exactly this number, so raising it makes files written before unreadable unless
// DecodeState learns to take both.
constexpr std::int64_t kVersion = 1;

// FNV-1a, 64 bits: enough to tell a damaged file from a whole one (it guards
// against accidents, not against someone who means to forge a state).
std::string checksumOf(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The bytes are read as unsigned: a negative char would be sign-extended and flip the upper bits
  // of `h`. The multiplication is meant to wrap at 64 bits.
  for (const unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Sixteen hex digits and the terminating zero; the padding keeps leading zeros, so the text has
  // a fixed width.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string errnoText(int err) { return std::strerror(err); }

// ---- Reading, member by member ----------------------------------------------

const json::Node* find(const json::Node& object, std::string_view name) {
  // The result points into `object` and lives no longer than the parsed tree.
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  return nullptr;
}

Result<const json::Node*> member(const json::Node& object, std::string_view name, Kind kind,
                                 std::string_view where) {
  // On success the pointer is never null and the kind is the one asked for, so callers use it
  // without another check. `where` serves only the error message.
  const json::Node* n = find(object, name);
  if (n == nullptr) return Fail(std::string(where) + " has no " + std::string(name));
  if (n->kind != kind)
    return Fail(std::string(where) + "." + std::string(name) + " has the wrong type");
  return n;
}

Result<std::string> text(const json::Node& object, std::string_view name, std::string_view where) {
  auto n = member(object, name, Kind::String, where);
  if (!n) return Fail(n.error());
  return (*n)->text;
}

Result<std::int64_t> integer(const json::Node& object, std::string_view name,
                             std::string_view where) {
  auto n = member(object, name, Kind::Number, where);
  if (!n) return Fail(n.error());
  auto v = json::ToInt64(**n);
  if (!v) return Fail(std::string(where) + "." + std::string(name) + ": " + v.error().message());
  return *v;
}

Result<std::map<std::string, std::string>> textMap(const json::Node& object, std::string_view name,
                                                   std::string_view where) {
  auto n = member(object, name, Kind::Object, where);
  if (!n) return Fail(n.error());
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : (*n)->members) {
    if (value.kind != Kind::String) {
      return Fail(std::string(where) + "." + std::string(name) + "." + key + " is not a text");
    }
    out[key] = value.text;
  }
  return out;
}

Result<ReportedValue> decodeReported(const json::Node& n, const std::string& where) {
  if (n.kind != Kind::Object) return Fail(where + " is not an object");
  ReportedValue v;
  // Looked up with find, not member, because two kinds are valid here: a number, and null for a
  // value such as NaN.
  const json::Node* num = find(n, "value_num");
  if (num == nullptr) return Fail(where + " has no value_num");
  if (num->kind == Kind::Null) {
    // What cannot be written as a JSON number was written as null.
    v.value_num = std::numeric_limits<double>::quiet_NaN();
  } else if (num->kind == Kind::Number) {
    auto d = json::ToDouble(*num);
    if (!d) return Fail(where + ".value_num: " + d.error().message());
    v.value_num = *d;
  } else {
    return Fail(where + ".value_num has the wrong type");
  }
  auto value_json = text(n, "value_json", where);
  auto tags = textMap(n, "tags", where);
  auto ts = integer(n, "ts_unix_ms", where);
  auto driver = text(n, "driver_id", where);
  auto endpoint = text(n, "endpoint", where);
  // All the members are read first and checked afterwards; a Result may be dereferenced only once
  // its check has passed, so the copying waits until the end.
  for (const auto* r : {&value_json, &driver, &endpoint}) {
    if (!*r) return Fail(r->error());
  }
  if (!tags) return Fail(tags.error());
  if (!ts) return Fail(ts.error());
  v.value_json = *value_json;
  v.tags = *tags;
  v.ts_unix_ms = *ts;
  v.driver_id = *driver;
  v.endpoint = *endpoint;
  return v;
}

Result<DeviceRecord> decodeDevice(const json::Node& n, std::size_t index) {
  // The index names the record only until its id is known; later messages name the device instead.
  std::string where = "devices[" + std::to_string(index) + "]";
  if (n.kind != Kind::Object) return Fail(where + " is not an object");
  DeviceRecord d;
  auto id = text(n, "id", where);
  if (!id) return Fail(id.error());
  if (id->empty()) return Fail(where + ".id is empty");
  d.id = *id;
  where = "device " + d.id;

  auto driver = text(n, "driver_id", where);
  auto display = text(n, "display_name", where);
  auto type = text(n, "device_type", where);
  auto room = text(n, "room_id_hint", where);
  for (const auto* r : {&driver, &display, &type, &room}) {
    if (!*r) return Fail(r->error());
  }
  auto meta = textMap(n, "meta", where);
  if (!meta) return Fail(meta.error());
  // Filled by position: four of the five are texts, so a swapped pair would still compile and put
  // values into the wrong fields.
  d.declared = DeviceDeclaration{*driver, *display, *type, *room, *meta};

  auto endpoints = member(n, "endpoints", Kind::Array, where);
  if (!endpoints) return Fail(endpoints.error());
  for (const json::Node& e : (*endpoints)->items) {
    if (e.kind != Kind::String) return Fail(where + ".endpoints holds a value that is not a text");
    d.endpoints.push_back(e.text);
  }

  auto meta_json = member(n, "meta_json", Kind::Object, where);
  if (!meta_json) return Fail(meta_json.error());
  auto controls = member(**meta_json, "controls", Kind::Object, where + ".meta_json");
  if (!controls) return Fail(controls.error());
  // Brightness may be absent, which leaves the desired value unset, while the objects around it,
  // meta_json and controls, must be there.
  if (const json::Node* b = find(**controls, "brightness")) {
    auto v = b->kind == Kind::Number ? json::ToDouble(*b) : Result<double>(Fail("not a number"));
    // Written as a negated range so that NaN is refused as well: every comparison with NaN is
    // false.
    if (!v || !(*v >= 0 && *v <= 100)) {
      return Fail(where + ": the desired brightness is not a number from 0 to 100");
    }
    d.desired_brightness = *v;
  }

  auto reported = member(n, "reported", Kind::Object, where);
  if (!reported) return Fail(reported.error());
  for (const auto& [metric, value] : (*reported)->members) {
    auto v = decodeReported(value, where + ".reported." + metric);
    if (!v) return Fail(v.error());
    d.reported[metric] = std::move(*v);
  }

  auto created = integer(n, "created_unix_ms", where);
  auto updated = integer(n, "updated_unix_ms", where);
  if (!created) return Fail(created.error());
  if (!updated) return Fail(updated.error());
  d.created_unix_ms = *created;
  d.updated_unix_ms = *updated;
  return d;
}

// ---- Writing, durably -------------------------------------------------------

// A descriptor closed on every way out.
class Fd {
 public:
  // Takes over the descriptor; a negative one means there is nothing to close.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, perhaps after the system has given it to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close counts for a file just written.
  int release() { return ::close(std::exchange(fd_, -1)); }

 private:
  // Set to -1 by release, so the destructor does not close it again.
  int fd_;
};

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than it is given: if 4 of 10 go out, the loop comes back with the
    // other 6. An interrupted call wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Builds from the inside out, because the checksum needs the finished text of the state before the
// outer object can be written.
std::string EncodeState(const SavedState& state) {
  std::string devices = "[";
  for (std::size_t i = 0; i < state.devices.size(); ++i) {
    if (i > 0) devices += ',';
    AppendDevice(devices, state.devices[i]);
  }
  devices += ']';
  std::string inner;
  {
    JsonObject s(inner);
    s.Int("bus_id_reserve", state.bus_id_reserve).Raw("devices", devices);
    // The object has to be closed before `inner` is used: the same text is hashed and then put
    // into the file unaltered, and any difference between the two would make DecodeState refuse
    // the file.
    s.Close();
  }
  std::string out;
  JsonObject file(out);
  file.Str("format", kFormat)
      .Int("version", kVersion)
      .Str("checksum", "fnv1a64:" + checksumOf(inner))
      .Raw("state", inner);
  file.Close();
  out += '\n';
  return out;
}

Result<SavedState> DecodeState(std::string_view contents) {
  auto root = json::Parse(contents);
  if (!root) return Fail("not JSON (" + root.error().message() + ")");
  if (root->kind != Kind::Object) return Fail("not a JSON object");
  // Format and version are checked ahead of the checksum, so a foreign file or another version
  // gets its own message instead of being reported as a mismatch.
  auto format = text(*root, "format", "the file");
  if (!format || *format != kFormat) return Fail("not a dev_core state file");
  auto version = integer(*root, "version", "the file");
  if (!version) return Fail(version.error());
  if (*version != kVersion) return Fail("version " + std::to_string(*version) + " is not known");
  auto checksum = text(*root, "checksum", "the file");
  if (!checksum) return Fail(checksum.error());
  auto state = member(*root, "state", Kind::Object, "the file");
  if (!state) return Fail(state.error());
  // Hashes the member's text as it stands in the file, not a fresh encoding, so even a changed
  // blank inside the state counts as damage.
  if (*checksum != "fnv1a64:" + checksumOf((*state)->raw)) {
    return Fail("its checksum does not match its contents");
  }

  SavedState out;
  auto reserve = integer(**state, "bus_id_reserve", "state");
  if (!reserve) return Fail(reserve.error());
  out.bus_id_reserve = *reserve;
  auto devices = member(**state, "devices", Kind::Array, "state");
  if (!devices) return Fail(devices.error());
  for (std::size_t i = 0; i < (*devices)->items.size(); ++i) {
    auto d = decodeDevice((*devices)->items[i], i);
    if (!d) return Fail(d.error());
    out.devices.push_back(std::move(*d));
  }
  return out;
}

Result<std::optional<SavedState>> LoadStateFile(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // Only a missing file counts as a first start. Any other failure has to stop here, because
    // StateKeeper::Open writes a new file to this path right after a load that found nothing.
    if (errno == ENOENT) return std::optional<SavedState>();
    return Fail("cannot read state file " + path + ": " + errnoText(errno));
  }
  Fd fd(raw);
  std::string contents;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("cannot read state file " + path + ": " + errnoText(errno));
    }
    // Zero bytes mean the end of the file; a short read before that just goes round again.
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
  }
  auto state = DecodeState(contents);
  if (!state) {
    return Fail("state file " + path + " is damaged: " + state.error().message() +
                "; dev_core does not start on it (move it away to start without state)");
  }
  return std::optional<SavedState>(std::move(*state));
}

Result<void> WriteStateFile(const std::string& path, std::string_view contents) {
  // It lies in the same folder, so the rename stays within one file system. The name is fixed, so
  // writes to one path must not overlap; StateKeeper joins its writer thread before the last
  // write.
  const std::string tmp = path + ".tmp";
  const auto fail = [&](const std::string& step, int err) {
    return Fail("cannot write state file " + path + ": " + step + ": " + errnoText(err));
  };
  {
    // O_TRUNC drops whatever an interrupted write left in the temporary file.
    const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (raw < 0) return fail("open " + tmp, errno);
    Fd fd(raw);
    if (auto ok = writeAll(fd.get(), contents); !ok) {
      return Fail("cannot write state file " + path + ": write " + tmp + ": " +
                  ok.error().message());
    }
    // Must come before the rename, or after a power cut the new name could stand for contents that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) return fail("fsync " + tmp, errno);
    // Closed by hand because the destructor ignores the error of close.
    if (fd.release() != 0) return fail("close " + tmp, errno);
  }
  // Up to here the old file is untouched, and a failure leaves at most the temporary file behind.
  // The rename replaces the old file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp, errno);
  // The rename itself lives in the folder: without this a power cut could
  // bring back the old name.
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as "state.json" has an empty parent path and lies in the working directory.
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("open folder " + folder, errno);
  Fd dirFd(dir);
  // An error here comes after the new file is already in place. The caller still treats the write
  // as failed: writeIfChanged then neither raises the id ceiling nor notes the version as written,
  // so a later pass writes again.
  if (::fsync(dirFd.get()) != 0) return fail("fsync folder " + folder, errno);
  return {};
}

}  // namespace devcore
