// Checked file helpers shared by the reader and the launcher: every file-system call outside this
// folder goes through them.
#pragma once

#include "files/operations.h"
#include "files/paths.h"
#include "files/streams.h"
#include "files/text.h"
