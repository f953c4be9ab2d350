// The commands of twnv that read the adapters or a backup, and restore; each
// returns its exit status (statuses.h). apply has a unit of its own.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "statuses.h"

int twnv_list(const twnv_options& opts);
int twnv_show(const twnv_options& opts);
int twnv_backup(const twnv_options& opts);
int twnv_restore(const twnv_options& opts);
int twnv_diff(const twnv_options& opts);
int twnv_decode(const twnv_options& opts);
