/*
 * Maps each HttpErrorKind to its debug name as a static string literal, so the caller never frees
 * or outlives it.
 */
#include "lm_bridge/http_error.h"

namespace quorvel::lm_bridge {

const char* http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::InvalidRequest:
      return "InvalidRequest";
    case HttpErrorKind::Tls:
      return "Tls";
    case HttpErrorKind::Transport:
      return "Transport";
    case HttpErrorKind::TooLarge:
      return "TooLarge";
    case HttpErrorKind::Cancelled:
      return "Cancelled";
    case HttpErrorKind::Build:
      return "Build";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer; it
  // reads as a transport failure.
  return "Transport";
}

}  // namespace quorvel::lm_bridge
