// The one way to describe a failed OpenSSL call, as describe_os_error does
// for errno: the text of OpenSSL's error queue for this thread.
#pragma once

#include <string>

namespace brax {

// Drains this thread's OpenSSL error queue into one line, its entries joined
// by "; ". "no OpenSSL error recorded" when the queue is empty.
std::string describe_openssl_error();

// True when this thread's OpenSSL error queue holds an entry.
bool openssl_error_pending();

}  // namespace brax
