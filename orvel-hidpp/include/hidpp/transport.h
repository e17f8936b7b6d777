#pragma once
// The interface through which a Channel reaches one device node. A transport is shared by the
// channel, its reader thread and the channel's holders, and every operation is const: an
// implementation synchronises internally.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "hidpp/error.h"
#include "hidpp/protocol.h"

namespace hidpp {

// Which HID++ report kinds a node accepts.
struct ReportKinds {
    bool short_reports = false;
    bool long_reports = false;

    bool operator==(const ReportKinds&) const = default;
};

// A read yields the report's length, or nothing when `stop_fd` became readable first.
using ReadResult = std::expected<std::optional<std::size_t>, TransportError>;

// When a write gives up: at `deadline`, or once `stop_fd` (unless -1) is readable.
struct WriteLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    int stop_fd = -1;
};

// A write yields whether the report went out: false when its limit came first.
using WriteResult = std::expected<bool, TransportError>;

class Transport {
public:
    virtual ~Transport() = default;

    // Read once when a channel is created.
    virtual std::uint16_t vendor_id() const = 0;
    virtual std::uint16_t product_id() const = 0;

    // Writes exactly one framed report (7 or 20 bytes). Several threads may write at once;
    // each report goes out whole. Waiting, for the node or for another thread's write, ends at
    // the limit: a stalled node never holds a request past its time-out.
    virtual WriteResult write_report(std::span<const std::uint8_t> report, const WriteLimit& limit = {}) const = 0;

    // Reads one report into `buffer` (report id included), blocking until a report arrives,
    // the read fails, or `stop_fd` becomes readable. Only the channel's reader thread calls it,
    // one call at a time.
    //
    // A node that is gone (unplugged, or at end of file) must not complete its read again: it
    // blocks until `stop_fd` is readable. A transport that kept failing at once would make
    // the reader spin.
    virtual ReadResult read_report(std::span<std::uint8_t, kMaxReportLength> buffer, int stop_fd) const = 0;

    // Whether the node is still there; the channel never asks, its holders do.
    virtual bool is_connected() const = 0;

    // Which report kinds the node accepts, when the transport knows; otherwise the channel
    // reads the report descriptor.
    virtual std::optional<ReportKinds> report_kinds() const = 0;

    // Copies the node's report descriptor into `buffer` and yields its length.
    virtual std::expected<std::size_t, TransportError> report_descriptor(std::span<std::uint8_t> buffer) const = 0;
};

}  // namespace hidpp
