#pragma once

#include <string>

// A cipher that works in place. None is available: create makes none, so
// decryption cannot be set up and encrypted fragments are dropped.
class encryption {
public:
    // Held by shared pointer to the interface, so it is deleted through it.
    virtual ~encryption() = default;
    virtual int set_key(unsigned char* key, int length) = 0;
    virtual int set_iv(unsigned char* iv, int length) = 0;
    virtual void encrypt(unsigned char* data, int length) = 0;
    virtual void decrypt(unsigned char* data, int length) = 0;

    // Always null.
    static encryption* create(const std::string& key, const std::string& iv);
};
