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

// Reads the password (the file's first line) for the source's account.
// Throws std::runtime_error saying what is wrong and how to fix it when the
// account or the file is missing, or when anyone but the server's own user
// could read or change the file.
Credentials load_credentials(const CredentialSource& source);

}  // namespace vorn_ds
