// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/stream_reader.h"

namespace quadrel {

// The open failure is tested before the end of data, so a file that could not be opened is
// reported as CannotOpen rather than Empty. Only TXBase is caught here; any other exception from
// `read` passes through.
StreamReadResult guardedRead(ipstream& is, const std::function<void(ipstream&)>& read) {
    StreamReadResult r;
    if (is.state() & pstream::openFailed) {
        r.status = StreamReadStatus::CannotOpen;
        r.state = is.state();
        return r;
    }
    if (is.state() & pstream::eof) {
        r.status = StreamReadStatus::Empty;
        r.state = is.state();
        return r;
    }
    try {
        read(is);
    } catch (const TXBase& e) {
        r.status = StreamReadStatus::UnregisteredType;
        r.message = e.what();
        r.state = is.state();
        return r;
    }
    // A read that threw nothing but left the stream not good, such as short data, is reported as
    // Damaged; the final state word is kept in every outcome.
    r.state = is.state();
    if (!is.isGood()) r.status = StreamReadStatus::Damaged;
    return r;
}

} // namespace quadrel
