#pragma once

#include "client/kest_client_handler.h"

struct SourceInfo;

// The record the session hands to on_stream_info. Everything it does not
// copy is zero, so no stale bytes reach the host.
sourceInfo to_stream_record(const SourceInfo& block);
