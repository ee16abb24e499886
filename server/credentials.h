// The account the server logs in with, and the password file it reads it from.
#pragma once

#include <string>

namespace vorn_ds {

struct Credentials {
    std::string account;
    std::string password;
};

// Where the account and the password file come from: the device properties
// when they are set, the environment otherwise.  Never the command line,
// where every user of the machine can read them.
struct CredentialSource {
    std::string account;
    std::string password_file;
};

CredentialSource credential_source_from_environment();

// Reads the password (the file's first line, LF or CRLF ended) for the
// source's account.  Throws std::runtime_error saying what is wrong and how
// to fix it when the account or the file is missing, when the file is not a
// regular file (a FIFO or a device), longer than 4096 bytes, or when anyone
// but the server's own user could read or change it.
Credentials load_credentials(const CredentialSource& source);

}  // namespace vorn_ds
