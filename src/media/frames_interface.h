#pragma once

class CBuffer;

// Where the demultiplexer puts the frames its handler does not take, and
// where the reader takes them from.
class frames_interface {
public:
    virtual ~frames_interface() = default;
    // Takes over the frame's reference; a null frame marks a discontinuity.
    virtual void insert(CBuffer* frame) = 0;
    // The next frame, whose reference passes to the caller, or null; remaining
    // gets the number of entries still waiting (a null result with entries
    // left means: read again).
    virtual CBuffer* read(int* remaining) = 0;
};
