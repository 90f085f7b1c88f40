/*
 * Compares the device and inode numbers announced in a "<dev>:<ino>" text with those fstat reports
 * for a descriptor. Whatever cannot be parsed or queried counts as no match.
 */
#include "journal_stream.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <string_view>

namespace cmd {
namespace {

// A whole decimal number, nothing before or after it.
std::optional<std::uint64_t> Decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so "12x" is caught only by the `end`
  // comparison; a number beyond 64 bits is caught by `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool IsJournalStream(int fd, const std::optional<std::string>& journalStream) {
  if (!journalStream) return false;
  const std::string_view value = *journalStream;
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = Decimal(value.substr(0, colon));
  const auto ino = Decimal(value.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Both numbers must agree, because an inode number is unique only within its device.
  return static_cast<std::uint64_t>(st.st_dev) == *dev &&
         static_cast<std::uint64_t>(st.st_ino) == *ino;
}

}  // namespace cmd
