/*
 * Tells, while JSON text is still arriving, whether its first value has ended. Complete resumes at
 * scanned_, so each call must pass the whole text so far, not just the new piece. The first
 * non-blank byte picks the state that looks for the end. This is no validation: a byte that can
 * start no value also finishes the scan.
 */
#include "driversdk/json_stream.hpp"

namespace driversdk::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ContinuesNumber(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

bool FirstValueScanner::Complete(std::string_view prefix) {
  for (; scanned_ < prefix.size() && state_ != State::Done; ++scanned_) {
    const char c = prefix[scanned_];
    switch (state_) {
      case State::Before:
        if (IsBlank(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::Container;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::String;
        } else if (c == 't' || c == 'f' || c == 'n') {
          state_ = State::Literal;
          literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
          literalPos_ = 1;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          state_ = State::Number;
        } else {
          state_ = State::Done;  // no value starts so
        }
        break;
      case State::Container:
        // Brackets inside a string do not count: in {"a":"}"} the first } leaves depth_ at 1, the
        // second ends the value.
        if (inString_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::Done;
        }
        break;
      case State::String:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::Done;
        }
        break;
      case State::Literal:
        // literalPos_ moves only on a match; for true, the final e brings it to 4.
        if (c != literal_[literalPos_] || ++literalPos_ == literal_.size()) state_ = State::Done;
        break;
      case State::Number:
        // A number has no closing byte, so 12 stays incomplete until a blank, comma or the like
        // follows.
        if (!ContinuesNumber(c)) state_ = State::Done;
        break;
      case State::Done:
        break;
    }
  }
  return state_ == State::Done;
}

}  // namespace driversdk::json
