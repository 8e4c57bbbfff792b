#pragma once
// Decides which connections get service: only a peer whose running program
// is the allowed executable (the installed application). The kernel's
// credentials of the peer are used, never anything the peer says.

#include <string>

namespace tovrin {

class ListenerDelegate {
public:
    explicit ListenerDelegate(std::string allowedExecutable);

    // `socket` is a connected Unix stream socket. True when the process that
    // connected runs the allowed executable, compared by device and inode,
    // and is still that same process once looked at (its pid not reused).
    bool shouldAcceptNewConnection(int socket) const;

private:
    std::string allowedExecutable_;
};

}  // namespace tovrin
