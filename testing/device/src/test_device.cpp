#include "test_device/test_device.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "admission/leases.hpp"
#include "device_namespace.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "mesh_vpn/peer_access.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "service/adapters/pool_adapters.hpp"
#include "service/home/client_admission.hpp"
#include "service/inbound/client_answers.hpp"
#include "service/inbound/home_delivery.hpp"
#include "service/inbound/pool_adapters.hpp"
#include "service/inbound/pump.hpp"
#include "service/policy.hpp"
#include "service/renewal/renewal.hpp"
#include "service/sender/batch_sender.hpp"
#include "service/sender/feeder.hpp"
#include "service/sender/queue.hpp"
#include "service/sender/tunnel_policy.hpp"
#include "test_support/temporary_folder.hpp"

namespace test_device {

namespace rt = platform::runtime;
namespace service = mesh_vpn::service;
using mesh_vpn::VpnError;
using mesh_vpn::VpnResult;

namespace test_device_detail {

// The TUN as both ends of the device's packet path, with its counters.
class TunPort {
 public:
  TunPort(rt::AsyncFd fd, std::uint16_t mtu) : fd_(std::move(fd)), mtu_(mtu) {}

  // One reader at a time (the outbound pump). The packet lands in a buffer kept for every
  // read and leaves as a copy of its own size: a fresh 64 KiB vector per packet was zeroed
  // whole, the largest single cost on the device's side of the road.
  rt::Task<VpnResult<std::vector<std::uint8_t>>> read() {
    auto reading =
        fd_.io(rt::Interest::Readable, [&] { return ::read(fd_.fd(), scratch_.data(), scratch_.size()); });
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(VpnError::io(got.error()));
    read_.fetch_add(1, std::memory_order_relaxed);
    co_return std::vector<std::uint8_t>(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(*got));
  }

  rt::Task<VpnResult<void>> write(std::vector<std::uint8_t> packet) {
    auto writing =
        fd_.io(rt::Interest::Writable, [&] { return ::write(fd_.fd(), packet.data(), packet.size()); });
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return std::unexpected(VpnError::io(wrote.error()));
    written_.fetch_add(1, std::memory_order_relaxed);
    note_order(packet);
    co_return VpnResult<void>();
  }

  std::uint16_t mtu() const { return mtu_; }
  std::uint64_t packets_read() const { return read_.load(std::memory_order_relaxed); }
  std::uint64_t packets_written() const { return written_.load(std::memory_order_relaxed); }
  std::uint64_t segments_overtaken() const { return overtaken_.load(std::memory_order_relaxed); }

 private:
  // An IPv4 TCP segment that starts beyond the end of everything its flow delivered so far
  // has overtaken the data in between (the road loses none: the counters show it).
  void note_order(const std::vector<std::uint8_t>& packet) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != 6) return;
    const std::size_t ip_header = std::size_t{4} * (packet[0] & 0x0f);
    const std::size_t total = (std::size_t{packet[2]} << 8) | packet[3];
    if (packet.size() < ip_header + 20 || total > packet.size()) return;
    const std::uint8_t* tcp = packet.data() + ip_header;
    const std::size_t tcp_header = std::size_t{4} * (tcp[12] >> 4);
    if (total < ip_header + tcp_header) return;
    const std::uint32_t payload = static_cast<std::uint32_t>(total - ip_header - tcp_header);
    if (payload == 0) return;
    const auto word = [](const std::uint8_t* at) {
      return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
    };
    const std::uint64_t flow = (std::uint64_t{word(packet.data() + 12)} << 32) | word(tcp);
    const std::uint32_t start = word(tcp + 4);
    std::lock_guard hold(order_lock_);
    auto [end, fresh] = ends_.try_emplace(flow, start + payload);
    if (fresh) return;
    const auto ahead = static_cast<std::int32_t>(start - end->second);
    if (ahead > 0) overtaken_.fetch_add(1, std::memory_order_relaxed);
    if (static_cast<std::int32_t>(start + payload - end->second) > 0) end->second = start + payload;
  }

  std::mutex order_lock_;
  std::map<std::uint64_t, std::uint32_t> ends_;
  std::atomic<std::uint64_t> overtaken_{0};
  rt::AsyncFd fd_;
  std::uint16_t mtu_;
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(65'535);
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> written_{0};
};

// What the kernel sends into the TUN, under the device's one Home authorization.
class TunSource final : public service::sender::OutboundSource {
 public:
  TunSource(std::shared_ptr<TunPort> port,
            mesh_vpn::home_authorization::HomeAuthorizationHandle authorization)
      : port_(std::move(port)), authorization_(std::move(authorization)) {}

  rt::Task<VpnResult<mesh_vpn::userspace_gateway::UserSpaceGatewayDevice::DevicePacket>> receive_packet()
      override {
    auto reading = port_->read();
    auto packet = co_await std::move(reading);
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    co_return mesh_vpn::userspace_gateway::UserSpaceGatewayDevice::DevicePacket{std::move(*packet),
                                                                                authorization_};
  }

 private:
  std::shared_ptr<TunPort> port_;
  mesh_vpn::home_authorization::HomeAuthorizationHandle authorization_;
};

// Where the host's checked packets go: into the TUN, to the kernel.
class TunSink final : public service::inbound::HomePacketSink {
 public:
  explicit TunSink(std::shared_ptr<TunPort> port) : port_(std::move(port)) {}
  rt::Task<VpnResult<void>> send(mesh_vpn::home_authorization::HomeAuthorizationHandle,
                                 std::vector<std::uint8_t> packet) override {
    auto writing = port_->write(std::move(packet));
    co_return co_await std::move(writing);
  }

 private:
  std::shared_ptr<TunPort> port_;
};

// The device is admitted once; its authorization never changes.
class FixedAuthorization final : public service::inbound::ClientAuthorizationSource {
 public:
  explicit FixedAuthorization(service::home::ClientAuthorization authorization)
      : authorization_(std::move(authorization)) {}
  std::optional<service::home::ClientAuthorization> current() const override { return authorization_; }

 private:
  service::home::ClientAuthorization authorization_;
};

// The client role's handlers of the inbound pump: batches from the host into the TUN, the
// host's answers to the renewal.
class ClientHandlers final : public service::inbound::InboundHandlers {
 public:
  ClientHandlers(service::inbound::ClientHomeDelivery delivery, service::inbound::ClientAnswers answers,
                 std::shared_ptr<rt::watch::Sender<std::uint64_t>> acknowledgements)
      : delivery_(std::move(delivery)),
        answers_(std::move(answers)),
        acknowledgements_(std::move(acknowledgements)) {
    answers_.sharing_visibility = acknowledgements_.get();
  }

  rt::Task<void> pairing_task(std::string, std::vector<std::uint8_t>,
                              mesh_vpn::mesh::AuthenticatedEndpoint) override {
    co_return;
  }
  rt::Task<void> deliver_batch(const mesh_vpn::mesh::ReceivedPayload& item,
                               const mesh_vpn::protocol::PacketViews& packets,
                               mesh_vpn::admission::ClientLeaseHandle) override {
    auto delivering = service::inbound::deliver_client_home_batch(delivery_, item, packets);
    co_await std::move(delivering);
  }
  rt::Task<VpnResult<void>> presence_probe(std::string, mesh_vpn::control::home::HomePresenceProbe,
                                           mesh_vpn::mesh::AuthenticatedEndpoint) override {
    co_return VpnResult<void>();
  }
  // An acknowledged renewal raises the acknowledgement count the renewal waits on.
  rt::Task<VpnResult<void>> client_answer(std::string sender, mesh_vpn::control::home::HomeMessage answer,
                                          mesh_vpn::mesh::AuthenticatedEndpoint endpoint) override {
    co_return service::inbound::handle_client_answer(answers_, sender, answer, endpoint);
  }

 private:
  service::inbound::ClientHomeDelivery delivery_;
  service::inbound::ClientAnswers answers_;
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> acknowledgements_;
};

// The first failure of the device's workers.
struct Failures {
  std::mutex lock;
  std::string first;  // under lock

  void record(const std::string& what) {
    std::lock_guard hold(lock);
    if (first.empty()) first = what;
  }
};

// Runs `work`, recording its error; `keep` stays alive until it ended (what `work` holds by
// reference).
rt::Task<void> watched(std::string name, rt::Task<VpnResult<void>> work, std::shared_ptr<Failures> failures,
                       std::shared_ptr<const void> keep = nullptr) {
  auto result = co_await std::move(work);
  keep.reset();
  if (!result) failures->record(name + ": " + to_string(result.error()));
}

std::string address_commands(const std::string& tun, std::uint16_t mtu,
                             const mesh_vpn::home::HomeAdmission& admitted) {
  std::string commands = "set -e; ip link set " + tun + " mtu " + std::to_string(mtu) + " up; ip addr add " +
                         platform::net::to_string(admitted.tunnel_ip) + "/24 dev " + tun +
                         "; ip -6 addr add " + platform::net::to_string(admitted.tunnel_ipv6) + "/64 dev " +
                         tun + " nodad";
  for (const platform::net::IpNet& route : admitted.policy.route_list()) {
    commands += "; ip route replace " + platform::net::to_string(route) + " dev " + tun;
  }
  return commands;
}

}  // namespace test_device_detail

namespace test_device_pairing {

namespace pairing = mesh_vpn::pairing;
using Frame = std::vector<std::uint8_t>;

// Generous: the mesh may still build its circuit to the host.
constexpr platform::Duration EXCHANGE_LIMIT = std::chrono::seconds(90);
// A device asks again when no answer came in this time: the first sends fail closed while the
// mesh still plans its circuits, and a host's push is one routed payload that may be lost.
constexpr platform::Duration ANSWER_WAIT = std::chrono::seconds(2);

// What the device keeps between beginning and confirming.
struct Pairing {
  pairing::PairingInvitation invitation;
  pairing::message::Challenge challenge;
  pairing::PairingTranscript transcript;
};

// The invitation a text stands for, as a device reads it.
std::optional<pairing::PairingInvitation> read_invitation(std::string_view text) {
  auto bytes = platform::base64_decode(text, platform::Base64Alphabet::UrlSafe);
  if (!bytes) return std::nullopt;
  auto message = pairing::codec::decode(*bytes);
  if (!message) return std::nullopt;
  const auto* invitation = std::get_if<pairing::message::Invitation>(&*message);
  if (invitation == nullptr || invitation->remaining_millis != 0) return std::nullopt;
  return pairing::PairingInvitation{invitation->host_identity, invitation->invitation_id, invitation->secret};
}

// Sends `request` to `host`, again every ANSWER_WAIT, until a pairing message from the host
// that `settles` accepts arrives; none when the limit passed first.
rt::Task<std::optional<pairing::Message>> exchange(mesh_vpn::mesh::MeshPool& pool,
                                                   mesh_vpn::mesh::IncomingPayloads& payloads, std::string host,
                                                   Frame request,
                                                   std::function<bool(const pairing::Message&)> settles) {
  const platform::Instant end = rt::now() + EXCHANGE_LIMIT;
  while (rt::now() < end) {
    auto sending = pool.send_routed(host, request);
    const auto sent = co_await std::move(sending);
    const platform::Instant retry = sent ? rt::now() + ANSWER_WAIT : rt::now() + std::chrono::milliseconds(100);
    for (;;) {
      if (rt::now() >= retry) break;
      auto receiving = rt::timeout_at(retry, payloads.recv_control_first(true));
      auto received = co_await std::move(receiving);
      if (!received) break;
      if (!*received) co_return std::nullopt;
      if ((*received)->sender != host) continue;
      auto decoded = pairing::codec::decode((*received)->payload);
      if (decoded && settles(*decoded)) co_return std::move(*decoded);
    }
  }
  co_return std::nullopt;
}

// The status's state, when the message is a status.
const pairing::PairingSnapshot::State* status_state(const pairing::Message& message) {
  const auto* status = std::get_if<pairing::message::Status>(&message);
  return status == nullptr ? nullptr : &status->snapshot.state;
}

}  // namespace test_device_pairing

struct TestDevice::State {
  DeviceOptions options;
  rt::CancellationToken service;  // the pool's
  rt::CancellationToken workers;  // the pumps' and the renewal's
  std::shared_ptr<mesh_vpn::mesh::MeshPool> pool;
  std::optional<mesh_vpn::mesh::IncomingPayloads> payloads;
  std::optional<test_device_pairing::Pairing> pairing;
  std::shared_ptr<mesh_vpn::telemetry::Telemetry> telemetry;
  std::optional<device_namespace::DeviceNamespace> space;
  std::optional<test_support::TemporaryFolder> files;  // the commands' resolv.conf
  std::shared_ptr<test_device_detail::TunPort> tun;
  std::optional<mesh_vpn::home::HomeAdmission> admission;
  std::shared_ptr<service::sender::OutboundQueue> queue;
  // Counts the renewals the host acknowledged; the renewal waits on it.
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> acknowledged;
  std::shared_ptr<test_device_detail::Failures> failures = std::make_shared<test_device_detail::Failures>();
  std::vector<rt::JoinHandle<void>> tasks;
  bool stopped = false;
};

TestDevice::TestDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A device dropped without stop() (a test that failed early) still ends its workers.
TestDevice::~TestDevice() {
  state_->workers.cancel();
  state_->service.cancel();
  for (auto& task : state_->tasks) task.abort();
}

rt::Task<std::expected<std::unique_ptr<TestDevice>, std::string>> TestDevice::start(DeviceOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  auto space = device_namespace::DeviceNamespace::create(state->options.tun_name);
  if (!space) co_return std::unexpected("device namespace: " + space.error());
  state->space.emplace(std::move(*space));
  auto tun_fd = rt::AsyncFd::adopt(state->space->take_tun());
  if (!tun_fd) co_return std::unexpected("TUN: " + tun_fd.error().message());
  state->tun = std::make_shared<test_device_detail::TunPort>(std::move(*tun_fd), state->options.mtu);

  state->telemetry = mesh_vpn::telemetry::Telemetry::create(platform::system_clock());
  mesh_vpn::mesh::MeshPoolStart pool_start;
  pool_start.seed_relays = state->options.seed_relays;
  pool_start.identity_key = state->options.identity_key
                                ? state->options.identity_key
                                : std::make_shared<const relay_lib::crypto::SigningKey>(
                                      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  pool_start.access = mesh_vpn::peer_access::access_controller(false, {});
  pool_start.service_cancellation = state->service;
  pool_start.telemetry = state->telemetry;
  pool_start.adjust_network_for_tests = state->options.adjust_network;
  auto starting = mesh_vpn::mesh::MeshPool::start(std::move(pool_start));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected("device pool: " + to_string(started.error()));
  state->pool = std::move(started->first);
  state->payloads.emplace(std::move(started->second));
  co_return std::unique_ptr<TestDevice>(new TestDevice(std::move(state)));
}

const std::string& TestDevice::identity() const {
  return state_->pool->identity();
}

const std::optional<mesh_vpn::home::HomeAdmission>& TestDevice::admission() const {
  return state_->admission;
}

rt::Task<std::expected<std::string, std::string>> TestDevice::begin_pairing(std::string invitation_text,
                                                                            std::string name) {
  namespace pairing = mesh_vpn::pairing;
  State& s = *state_;
  if (!s.payloads) co_return std::unexpected(std::string("already admitted"));
  const auto invitation = test_device_pairing::read_invitation(invitation_text);
  if (!invitation) co_return std::unexpected(std::string("not an invitation"));
  auto nonce = pairing::random_value<pairing::PairNonce>();
  if (!nonce) co_return std::unexpected("nonce: " + to_string(nonce.error()));
  const pairing::message::Begin begin{invitation->host_identity, invitation->invitation_id, invitation->secret,
                                      *nonce, name};
  auto frame = pairing::codec::encode(begin);
  if (!frame) co_return std::unexpected("begin: " + to_string(frame.error()));
  auto exchanging = test_device_pairing::exchange(*s.pool, *s.payloads, invitation->host_identity, std::move(*frame),
                                                  [](const pairing::Message& message) {
                                                    return std::holds_alternative<pairing::message::Challenge>(message);
                                                  });
  const auto answer = co_await std::move(exchanging);
  if (!answer) co_return std::unexpected(std::string("the host sent no challenge"));
  const auto& challenge = std::get<pairing::message::Challenge>(*answer);
  auto own = pairing::transcript(*invitation, s.pool->identity(), name, *nonce, challenge.pair_id,
                                 challenge.host_nonce);
  if (!own) co_return std::unexpected("transcript: " + to_string(own.error()));
  if (!(own->digest == challenge.digest)) co_return std::unexpected(std::string("the host's transcript differs"));
  s.pairing = test_device_pairing::Pairing{*invitation, challenge, *own};
  co_return own->code;
}

rt::Task<std::expected<void, std::string>> TestDevice::confirm_pairing() {
  namespace pairing = mesh_vpn::pairing;
  State& s = *state_;
  if (!s.pairing || !s.payloads) co_return std::unexpected(std::string("no pairing begun"));
  const test_device_pairing::Pairing begun = *s.pairing;
  auto frame = pairing::codec::encode(pairing::message::Approve{begun.challenge.pair_id, begun.transcript.digest});
  if (!frame) co_return std::unexpected("approve: " + to_string(frame.error()));
  // Any outcome settles it; the host tells a comparing device its state until it ends. An
  // ended pairing other than this one paired may be a late answer to an earlier pairing of
  // this device: it counts once the host, asked again, says it again.
  static constexpr const char* OUTCOMES[] = {"idle",     "inviting", "comparing", "paired",
                                             "rejected", "expired",  "failed"};
  std::string ended;
  for (int asked = 0; asked < 2; ++asked) {
    auto exchanging = test_device_pairing::exchange(
        *s.pool, *s.payloads, begun.invitation.host_identity, *frame, [](const pairing::Message& message) {
          const auto* state = test_device_pairing::status_state(message);
          return state != nullptr && !std::holds_alternative<pairing::PairingSnapshot::Comparing>(*state) &&
                 !std::holds_alternative<pairing::PairingSnapshot::Inviting>(*state) &&
                 !std::holds_alternative<pairing::PairingSnapshot::Idle>(*state);
        });
    const auto answer = co_await std::move(exchanging);
    if (!answer) co_return std::unexpected(std::string("the host never said the pairing ended"));
    const auto& state = *test_device_pairing::status_state(*answer);
    if (const auto* paired = std::get_if<pairing::PairingSnapshot::Paired>(&state)) {
      if (paired->pair_id == begun.challenge.pair_id && paired->client_identity == s.pool->identity()) {
        s.pairing.reset();
        co_return std::expected<void, std::string>();
      }
      continue;  // another pairing's outcome
    }
    ended = OUTCOMES[state.index()];
  }
  s.pairing.reset();
  co_return std::unexpected("the pairing ended " + (ended.empty() ? std::string("paired for another") : ended));
}

rt::Task<std::expected<void, std::string>> TestDevice::admit(std::string host,
                                                             std::optional<std::string> password) {
  namespace detail = test_device_detail;
  State& s = *state_;
  if (s.admission) co_return std::unexpected(std::string("already admitted"));
  if (s.stopped) co_return std::unexpected(std::string("stopped"));

  mesh_vpn::config::AppConfig config;
  config.mode = mesh_vpn::config::VpnMode::Client;
  config.gateway_identity = host;
  config.mtu = s.options.mtu;
  config.home_client = s.options.profile;
  config.home_client->access =
      password ? mesh_vpn::home::HomeClientAccess::Password : mesh_vpn::home::HomeClientAccess::Paired;
  if (password) {
    auto created = mesh_vpn::home::HomeAccessPassword::create(*password);
    if (!created) co_return std::unexpected("access password: " + to_string(created.error()));
    config.home_access_password = std::move(*created);
  }

  // The first sends fail closed while the mesh still plans and verifies the circuit to the
  // host, and that ends an admission early: admit again until the limit.
  auto mesh = std::make_shared<service::adapters::PoolClientMesh>(s.pool);
  const platform::Instant end = rt::now() + s.options.admission_limit;
  std::optional<service::home::ServiceAdmission> prepared;
  for (;;) {
    service::adapters::PoolControlLane lane(*s.payloads);
    auto admitting =
        service::home::prepare_service_admission(config, {}, *mesh, lane, s.service, *s.telemetry);
    auto admitted = co_await std::move(admitting);
    if (admitted) {
      prepared.emplace(std::move(*admitted));
      break;
    }
    if (admitted.error().kind() != VpnError::Kind::HomeUnavailable || rt::now() >= end) {
      co_return std::unexpected("admission: " + to_string(admitted.error()));
    }
    co_await rt::sleep(std::chrono::milliseconds(200));
  }
  const service::home::ClientAuthorization authorization = *prepared->authorization;
  const mesh_vpn::home::HomeAdmission admitted = authorization.handle.admission();

  // The TUN takes the tunnel addresses and the admitted routes; names resolve through the
  // host's resolver at the tunnel's first addresses.
  const std::string commands = detail::address_commands(s.options.tun_name, s.options.mtu, admitted);
  device_namespace::DeviceNamespace* space = &*s.space;
  auto configuring =
      rt::spawn_blocking([space, commands] { return space->run(commands, std::chrono::seconds(30)); });
  auto configured = co_await std::move(configuring);
  if (!configured || configured->status != 0) {
    co_return std::unexpected("TUN addresses: " + (configured ? configured->output : std::string("not run")));
  }
  auto files = test_support::TemporaryFolder::create("test-device-");
  if (!files) co_return std::unexpected("resolver file: " + files.error());
  s.files.emplace(std::move(*files));
  {
    std::ofstream resolver(*s.files / "resolv.conf");
    resolver << "nameserver " << platform::net::to_string(mesh_vpn::admission::GATEWAY_TUNNEL_IPV4) << "\n"
             << "nameserver " << platform::net::to_string(service::home::GATEWAY_TUNNEL_IPV6) << "\n";
  }
  s.space->use_resolver_file(*s.files / "resolv.conf");

  // Outbound: TUN -> local tunnel policy -> outbound queue -> the two batch senders.
  auto queue = service::sender::OutboundQueue::create(s.options.mtu, platform::system_clock());
  if (!queue) co_return std::unexpected("outbound queue: " + to_string(queue.error()));
  s.queue = *queue;
  auto policy = std::make_shared<const service::sender::TunnelPolicy>(
      service::PolicySet::from_config(prepared->config, nullptr)
          .with_home_authorization(authorization.handle));
  auto source = std::make_shared<detail::TunSource>(s.tun, authorization.handle);
  s.tasks.push_back(rt::spawn(detail::watched(
      "outbound pump",
      service::sender::device_to_mesh_queue(source, policy, s.queue, s.workers, s.telemetry, s.options.mtu),
      s.failures)));
  const auto send = service::sender::routed_send(s.pool);
  for (unsigned lane = 0; lane < 2; ++lane) {
    s.tasks.push_back(rt::spawn(detail::watched(
        "batch sender", service::sender::mesh_sender(send, s.queue, s.workers, s.telemetry, lane),
        s.failures)));
  }

  // Inbound: the pump in the client role, batches into the TUN, answers to the renewal.
  auto current = std::make_shared<const detail::FixedAuthorization>(authorization);
  auto [acknowledged, acknowledgements] = rt::watch::channel<std::uint64_t>(0);
  s.acknowledged = std::make_shared<rt::watch::Sender<std::uint64_t>>(std::move(acknowledged));
  auto handlers = std::make_shared<detail::ClientHandlers>(
      service::inbound::ClientHomeDelivery{.authorization = current,
                                           .endpoints = s.pool,
                                           .sink = std::make_shared<detail::TunSink>(s.tun),
                                           .telemetry = s.telemetry,
                                           .mtu = s.options.mtu},
      service::inbound::ClientAnswers{.mesh = mesh, .authorization = current, .telemetry = s.telemetry},
      s.acknowledged);
  service::inbound::InboundPump pump;
  pump.role = service::inbound::ServiceRole::Client;
  pump.gateway_identity = host;
  pump.endpoints = s.pool;
  pump.mesh = service::inbound::home_admission_mesh(s.pool);
  pump.packet_device = true;
  pump.telemetry = s.telemetry;
  pump.handlers = handlers;
  s.tasks.push_back(rt::spawn(detail::watched(
      "inbound pump", service::inbound::mesh_to_device(std::move(pump), std::move(*s.payloads), s.workers),
      s.failures)));
  s.payloads.reset();

  auto request = service::renewal::RenewalRequest::home(authorization, std::nullopt);
  if (!request) co_return std::unexpected("renewal: " + to_string(request.error()));
  s.tasks.push_back(rt::spawn(detail::watched(
      "renewal",
      service::renewal::renew_client_admission(mesh, host, std::move(*request), std::move(acknowledgements),
                                               s.workers, *s.telemetry),
      s.failures, s.telemetry)));
  s.admission = admitted;
  co_return std::expected<void, std::string>();
}

CommandResult TestDevice::run(const std::string& command, std::chrono::milliseconds limit) const {
  return state_->space->run(command, limit);
}

int TestDevice::open_socket(int domain, int type, int protocol) const {
  return state_->space->open_socket(domain, type, protocol);
}

DeviceCounters TestDevice::counters() const {
  const auto& telemetry = *state_->telemetry;
  return DeviceCounters{
      .tun_packets_read = state_->tun->packets_read(),
      .tun_packets_written = state_->tun->packets_written(),
      .tun_segments_overtaken = state_->tun->segments_overtaken(),
      .packets_sent = telemetry.packets_sent.load(std::memory_order_relaxed),
      .packets_received = telemetry.packets_received.load(std::memory_order_relaxed),
      .dropped = telemetry.dropped.load(std::memory_order_relaxed),
      .renewals_acknowledged = state_->acknowledged ? state_->acknowledged->borrow() : 0,
  };
}

std::string TestDevice::failure() const {
  std::lock_guard hold(state_->failures->lock);
  return state_->failures->first;
}

rt::Task<void> TestDevice::stop() {
  State& s = *state_;
  if (s.stopped) co_return;
  s.stopped = true;
  s.workers.cancel();
  for (auto& task : s.tasks) {
    auto ending = std::move(task);
    auto ended = co_await std::move(ending);
    (void)ended;
  }
  s.tasks.clear();
  s.service.cancel();
  if (s.pool) {
    auto stopping = s.pool->shutdown();
    co_await std::move(stopping);
  }
  s.queue.reset();
  s.tun.reset();
}

}  // namespace test_device
