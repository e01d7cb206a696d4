// The protocol sniffers, on the first bytes of a connection or datagram.
#include "common/protocol/bittorrent/sniff.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/quic/sniff.h"
#include "common/protocol/tls/sniff.h"
#include "fuzz.h"
#include "inputs.h"

namespace {

using namespace ze;

ZE_FUZZ_TARGET(sniff) {
  (void)protocol::http::SniffHTTP(data, Context());
  (void)protocol::tls::SniffTLS(data);
  (void)protocol::quic::SniffQUIC(data);
  (void)protocol::bittorrent::SniffBittorrent(data);
  (void)protocol::bittorrent::SniffUTP(data);
}

}  // namespace
