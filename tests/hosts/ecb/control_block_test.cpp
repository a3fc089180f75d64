// The control block an extension receives: its fields and its four callbacks,
// led back into the host through Exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hosts/ecb/control_block.h"

namespace ecb = hosts::ecb;

namespace {

// Records what the extension asked of the host; the body to read is given.
class RecordingExchange : public ecb::Exchange {
 public:
  // The part of the body not yet read; each successful read removes what it delivered from the
  // front.
  std::string body_left;
  bool fail_reads = false;
  std::string written;
  std::string status, headers;
  int header_calls = 0;

  // The size is the buffer's capacity on entry and the number of bytes delivered on return. With
  // "rest" and a 16-byte buffer it becomes 4, and on the next call 0, still with a true result.
  bool read_client(void* buffer, uint32_t& size) override {
    if (fail_reads) return false;
    size = static_cast<uint32_t>(std::min<std::size_t>(size, body_left.size()));
    std::memcpy(buffer, body_left.data(), size);
    body_left.erase(0, size);
    return true;
  }
  // Leaving the size as it was reports that all bytes were accepted.
  bool write_client(const void* data, uint32_t& size) override {
    written.append(static_cast<const char*>(data), size);
    return true;
  }
  bool send_response_header(std::string_view s, std::string_view h) override {
    // Counted so that a test can show that an unsupported request never got this far.
    ++header_calls;
    status = s;
    headers = h;
    return true;
  }
};

TEST(ControlBlock, FieldsAndCallbacksReachTheHost) {
  RecordingExchange host;
  // The request announces 9 bytes, of which 5 come with the block as "first"; these 4 are the
  // remainder that has to be fetched through ReadClient.
  host.body_left = "rest";
  ecb::ControlBlock cb(host);
  cb.variables().set("SERVER_PORT", "8080");
  const uint8_t first[] = {'f', 'i', 'r', 's', 't'};
  ecb::RequestFields f{"POST", "a=1", "/soap/IwsTarvel", "/srv/soap/IwsTarvel", "text/xml", 9, first, 5};
  // The block belongs to cb, and its callbacks lead to host, so both must outlive any use of this
  // reference.
  EXTENSION_CONTROL_BLOCK& ecb = cb.prepare(f);

  EXPECT_EQ(ecb.cbSize, sizeof(EXTENSION_CONTROL_BLOCK));
  EXPECT_STREQ(ecb.lpszMethod, "POST");
  EXPECT_STREQ(ecb.lpszQueryString, "a=1");
  EXPECT_STREQ(ecb.lpszPathInfo, "/soap/IwsTarvel");
  EXPECT_STREQ(ecb.lpszPathTranslated, "/srv/soap/IwsTarvel");
  EXPECT_STREQ(ecb.lpszContentType, "text/xml");
  EXPECT_EQ(ecb.cbTotalBytes, 9u);
  EXPECT_EQ(ecb.cbAvailable, 5u);
  // Compares addresses: the initial bytes are passed on without a copy, so the caller's buffer has
  // to stay alive as long as the block is used.
  EXPECT_EQ(ecb.lpbData, first);
  EXPECT_EQ(ecb.dwHttpStatusCode, 200u);

  char buf[16];
  // Set again before each call, because the callbacks overwrite it with the length of their
  // result.
  uint32_t size = sizeof buf;
  // The variable was set in upper case and is asked for in lower case, so the lookup ignores case.
  EXPECT_TRUE(ecb.GetServerVariable(ecb.ConnID, "server_port", buf, &size));
  EXPECT_STREQ(buf, "8080");
  size = sizeof buf;
  EXPECT_FALSE(ecb.GetServerVariable(ecb.ConnID, "HTTP_NONE", buf, &size));

  size = sizeof buf;
  EXPECT_TRUE(ecb.ReadClient(ecb.ConnID, buf, &size));
  EXPECT_EQ(std::string(buf, size), "rest");
  size = sizeof buf;
  // A successful read of zero bytes means the body is exhausted. The failing read further down
  // returns false instead, and an extension needs that difference to tell a complete body from a
  // broken connection.
  EXPECT_TRUE(ecb.ReadClient(ecb.ConnID, buf, &size));
  EXPECT_EQ(size, 0u);
  host.fail_reads = true;
  size = sizeof buf;
  EXPECT_FALSE(ecb.ReadClient(ecb.ConnID, buf, &size));

  // The status text travels in lpvBuffer, the header block in lpdwDataType.
  char status[] = "500 Maximum number of concurrent connections exceeded.  Please try again later";
  char block[] = "Content-Type: text/html\r\nContent-Length: 5\r\n\r\n";
  EXPECT_TRUE(ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                        reinterpret_cast<uint32_t*>(block)));
  // The double blank inside the message has to arrive intact, since the text is forwarded and not
  // rebuilt.
  EXPECT_EQ(host.status, status);
  EXPECT_EQ(host.headers, block);
  // Other support requests are not offered.
  EXPECT_FALSE(ecb.ServerSupportFunction(ecb.ConnID, 1, status, nullptr, nullptr));
  // Still one call: the unsupported request was turned down before it reached the host.
  EXPECT_EQ(host.header_calls, 1);

  uint32_t n = 5;
  EXPECT_TRUE(ecb.WriteClient(ecb.ConnID, "hello", &n, 0));
  EXPECT_EQ(host.written, "hello");
}

// An empty set of fields is enough here, because each refusal depends on the callback's own
// arguments. One pointer is null at a time where possible, so each check is exercised by itself.
TEST(ControlBlock, NullArgumentsAreRefusedNotFollowed) {
  RecordingExchange host;
  ecb::ControlBlock cb(host);
  EXTENSION_CONTROL_BLOCK& ecb = cb.prepare({});
  uint32_t size = 4;
  EXPECT_FALSE(ecb.GetServerVariable(nullptr, "X", nullptr, &size));
  EXPECT_FALSE(ecb.GetServerVariable(ecb.ConnID, nullptr, nullptr, &size));
  EXPECT_FALSE(ecb.ReadClient(ecb.ConnID, nullptr, &size));
  EXPECT_FALSE(ecb.WriteClient(ecb.ConnID, nullptr, &size, 0));
  EXPECT_FALSE(ecb.WriteClient(ecb.ConnID, "x", nullptr, 0));
  // No status text and no block: the host is still told, with empty texts.
  EXPECT_TRUE(ecb.ServerSupportFunction(ecb.ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr, nullptr));
  EXPECT_EQ(host.status, "");
  EXPECT_EQ(host.headers, "");
  // An unset field is an empty string and not a null pointer, so an extension can read it without
  // a test; building a std::string from null would be undefined.
  EXPECT_EQ(std::string(ecb.lpszMethod), "");
}

}  // namespace
