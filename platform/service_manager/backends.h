#pragma once
// What the two backends share, and their factories.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "service_manager.h"

namespace telquin::service_internal {

std::unique_ptr<ServiceManager> CreateSystemdBackend(const std::string& root);
std::unique_ptr<ServiceManager> CreatePidfileBackend(const std::string& root);

ServiceResult Failure(uint32_t code, std::string message);
// A status code for a failed file operation's errno.
uint32_t CodeForErrno(int error);

// A service name that can be a file name and a unit name.
bool IsValidServiceName(const std::string& name);
// Checks what an installation is about to write; ok() when it can be stored.
ServiceResult ValidateDefinition(const ServiceDefinition& definition);

// Writes a temporary file beside `path`, then renames it over `path`: a
// reader never sees half a file.
ServiceResult WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode);
// Creates the folder and its missing parents with mode 0755.
ServiceResult MakeFolders(const std::string& path);
// The whole file; nullopt with *error set to errno when it can't be read.
std::optional<std::string> ReadWholeFile(const std::string& path, int* error);

}  // namespace telquin::service_internal
