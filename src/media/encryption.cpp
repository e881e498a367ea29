#include "media/encryption.h"

encryption* encryption::create(const std::string&, const std::string&) { return nullptr; }
