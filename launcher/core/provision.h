// Installing the game executable and libraries that a packaged release carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "layout.h"
#include "startup.h"

namespace launcher {

// What provisioning left in GAME_DIR.
enum class Provisioned {
    up_to_date,  // nothing to copy: no payload, or the installed stamp is the payload's
    installed,   // the payload was copied, stamp last
    in_use,      // the installed game is running (or its files are held open): nothing copied
    failed,      // nothing copied, or a copy cut short: GAME_DIR is not the payload's
};

struct Provisioning {
    Provisioned outcome = Provisioned::up_to_date;
    // The "Setup" warning for the player when in_use or failed: what failed, the file and why,
    // and what to do about it.
    std::optional<std::string> warning;
    // What the start-up decision takes of it: `current` only when GAME_DIR is the payload's.
    PayloadOutcome payload_outcome() const;
    // Whether auto-play may start the game: never on files that are not the payload's.
    bool game_current() const { return payload_outcome().kind == PayloadOutcome::Kind::current; }
};

// Whether there is nothing to copy: no payload, or GAME_DIR holds the executable and the
// payload's own stamp. Only reads the two stamps.
bool payload_installed(const Layout& layout);

// Copies PAYLOAD_DIR's files into GAME_DIR unless the installed stamp matches, the stamp last.
// First every installed file that a payload file would replace must be replaceable: when one is
// not (the game is running), nothing is copied. Each copy replaces what is at its destination (a
// link there is replaced, never written through) with the payload file's permission bits and
// modification time.
Provisioning provision_game(const Layout& layout);

}  // namespace launcher
