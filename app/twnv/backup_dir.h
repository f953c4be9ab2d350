// A backup on disk: one file per partition and manifest.json describing the
// adapters, their ports and the partitions with their sizes and SHA-256.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "snapshot.h"

inline constexpr const char *manifest_name = "manifest.json";

nlohmann::ordered_json manifest_of(const snapshot &snap);

// Writes the backup under a temporary name beside `dir` and renames it to
// `dir` once every file is complete, so an interrupted backup never looks
// like one. `dir` must not exist yet. Empty on success, else the reason.
std::string write_backup(const snapshot &snap, const std::filesystem::path &dir);

// Reads a backup and checks it: the manifest's format, every file's size and
// SHA-256. Empty on success, else the first problem found.
std::string load_backup(const std::filesystem::path &dir, snapshot &snap);

// Parses a manifest document into a snapshot without partition bytes.
// Empty on success, else the problem.
std::string snapshot_from_manifest(const nlohmann::ordered_json &manifest, snapshot &snap,
                                   std::vector<std::pair<std::string, std::string>> *hashes);
