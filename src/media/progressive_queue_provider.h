#pragma once

class CBuffer;

// Where the reads out of a progressive queue take their buffers from.
class progressive_queue_provider {
public:
    // A free buffer of at least 1452 bytes whose reference passes to the
    // caller, or null when none is free.
    virtual CBuffer* get_read_buffer() = 0;

protected:
    // Not an owner's interface: nobody deletes through it.
    ~progressive_queue_provider() = default;
};
