#include "tw-daemon/src/startup.hpp"
#include "tw-daemon/src/setup/setup.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <csignal>
#include <exception>

#include "platform/src/host.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/computer/consent.hpp"
#include "tw-daemon/src/computer/mcp.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/control.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/jobs/jobs.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-daemon/src/notify/notifier.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/push/gateway.hpp"
#include "tw-daemon/src/release_notes.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/src/system/monitor.hpp"
#include "tw-daemon/src/limits/limits.hpp"  // usage limits
#include "tw-daemon/src/update/updater.hpp"  // self-update
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::startup {
namespace asio = boost::asio;

namespace {

// The notifier, started at once: it names this computer by the phone link's
// key and its host name without one trailing ".local", and each provider by
// the registry's display name.
std::shared_ptr<notify::Notifier> start_notifier(boost::asio::any_io_executor ex, const store::Store& store,
                                                 const Hub& hub, std::shared_ptr<push::Gateway> gateway,
                                                 std::string computer_id, std::string host,
                                                 const providers::Providers& registry) {
  constexpr std::string_view kLocal = ".local";
  if (host.ends_with(kLocal)) host.resize(host.size() - kLocal.size());
  std::map<std::string, std::string> labels;
  for (const auto& p : registry.list())
    if (p.name) labels.emplace(std::string(p.provider.id()), *p.name);
  auto notifier = notify::Notifier::create(std::move(ex), store, hub, std::move(gateway), std::move(computer_id),
                                           std::move(host), std::move(labels));
  notifier->start();
  return notifier;
}

constexpr std::string_view kGroupPrefix = "process_group:";

void end_leftover_groups(const store::Store& store) {
  for (const auto& [key, value] : store.settings_with_prefix(kGroupPrefix)) {
    uint32_t pgid = 0;
    const std::string_view digits = std::string_view(key).substr(kGroupPrefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), pgid);
    if (auto r = tw_agent::GroupRecord::parse(pgid, value); r && tw_agent::end_leftover_group(*r))
      tw::log::info("tarnwell", "ended process group {} left running by the previous run", pgid);
    store.delete_setting(key);
  }
  auto journal = std::make_shared<tw_agent::GroupJournal>();
  journal->started = [store](const tw_agent::GroupRecord& r) {
    try {
      store.set_setting(fmt::format("{}{}", kGroupPrefix, r.pgid), r.text());
    } catch (const std::exception& e) {
      tw::log::warn("tarnwell", "cannot record process group {}: {}", r.pgid, e.what());
    }
  };
  journal->ended = [store](uint32_t pgid) {
    try {
      store.delete_setting(fmt::format("{}{}", kGroupPrefix, pgid));
    } catch (const std::exception& e) {
      tw::log::warn("tarnwell", "cannot forget process group {}: {}", pgid, e.what());
    }
  };
  tw_agent::set_group_journal(std::move(journal));
}

tw::Task<void> watch_providers(std::shared_ptr<providers::Providers> registry) {
  co_await registry->watch_installations();
}

}  // namespace

tw::Task<void> run(std::filesystem::path home, Options options) {
  auto ex = co_await asio::this_coro::executor;

  // One daemon per data folder: the lock comes before the database, so a
  // second daemon changes nothing of the first one's state.
  control::FolderLock lock = control::lock_data_folder(home);

  // 1. Database.
  store::Store store = store::Store::open((home / "tarnwell.db").string());

  // 2. Device-key start time, written once.
  if (!store.setting("devices.keys_required_after")) store.set_setting("devices.keys_required_after", std::to_string(tw::now_ms()));

  // 3. Configuration.
  Settings settings = options.load_settings ? options.load_settings(store) : Settings{};

  // 4. Agents left live by the previous run.
  if (const uint64_t closed = store.close_live_agents(); closed > 0)
    tw::log::info("tarnwell", "{} agent(s) from the previous run are now closed (resumable)", closed);

  // Agent programs (with what they started in their groups) that a killed
  // previous run left behind end now; from here on every agent program's
  // group is written down while it runs.
  end_leftover_groups(store);

  // 5. Panel authentication; expired panel sessions.
  config::Config panel_config;
  panel_config.allowed_hosts = settings.allowed_hosts;
  panel_config.trust_proxy_headers = settings.trust_proxy_headers;
  panel_config.session_days = settings.session_days;
  auto auth = std::make_shared<auth::Auth>(store, panel_config.session_lifetime());
  store.purge_expired_sessions();
  // A new version leaves word for the phones' update notice.
  release_notes::record_start(store);

  // 6. Panel password.
  if (!auth->password_is_set())
    tw::log::warn("tarnwell", "no panel password set; run `tarnwell set-password` before signing in");

  // 7, 8. Provider registry.
  auto registry = co_await providers::Providers::init(settings.config.providers,
                                                      providers::store_settings(std::make_shared<store::Store>(store)));
  for (const auto& p : registry->list())
    tw::log::event(tw::log::Level::info, "tarnwell",
                   {tw::log::field("provider", p.provider.id()), tw::log::field("installed", p.installed),
                    tw::log::field("version", p.version.value_or("-"))},
                   "provider");

  // 9, 10. Event hub, agent context and manager, jobs.
  Hub hub;
  auto ctx = std::make_shared<agents::Ctx>(store, hub, settings.config, registry, ex);
  ctx->consents = std::make_shared<computer::consent::Registry>();
  ctx->agent_servers = [](bool enabled, tw_protocol::agent::AccessMode mode,
                          const std::shared_ptr<agents::ConsentScope>& scope) {
    return computer::agent_servers(enabled, mode, scope ? scope->handle : std::string(), control::socket_path());
  };
  auto agents = std::make_shared<agents::AgentManager>(ctx);
  ctx->set_manager(agents);
  // Scheduled jobs: the job service over the agent context.
  auto jobs = tarnwell::jobs::Jobs::create(ctx);

  // 11. Provider watcher.
  tw::spawn(ex, watch_providers(registry), "provider watcher");

  // 12. Host name as read; the computer name drops every trailing ".local".
  const std::string hostname = tw::platform::host_name();
  const std::string computer = tw::platform::computer_name();

  // 13. Phone link: pending pairings cleared, the lasting key, the endpoint
  // on its kept UDP port, the relay fallback watcher.
  auto phone_link = p2p::P2p::bind(ex, store, computer, p2p::quic_endpoints(ex, store));

  // A start that fails from here on closes the phone link's endpoint before
  // the error goes on, so none of its tasks outlives the start.
  std::shared_ptr<App> app;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  unsigned short port = 0;
  auto strand = asio::make_strand(ex);
  std::exception_ptr failed;
  std::shared_ptr<notify::Notifier> notifier;
  try {
    // 14. Sharing, unless switched off by exactly "false".
    const bool share_enabled = store.setting("share.enabled") != std::optional<std::string>("false");
    std::shared_ptr<share::manager::Manager> share_manager;  // sharing: none when switched off
    if (share_enabled) share_manager = share::manager::Manager::create(ex, phone_link->endpoint(), computer, store, hub);

    // 15. Push gateway only for a non-blank address.
    std::shared_ptr<push::Gateway> gateway;
    if (const std::string url(tw::trim_ascii(settings.push_gateway_url)); !url.empty()) {
      push::check_gateway_url(url);
      const push::SigningKey key = push::load_or_create_key(home / "push_key", store);
      tw::log::event(tw::log::Level::info, "tarnwell", {tw::log::field("gateway", std::string_view(url))},
                     "push notifications enabled");
      gateway = push::Gateway::create(url, key, options.gateway);
    }

    // 17, 18. Notifier, updater, panel auth, monitor; then the application state.
    app = std::make_shared<App>();
    app->store = store;
    app->hub = hub;
    app->config = settings.config;
    app->agents = agents;
    app->jobs = jobs;
    app->monitor = system::SystemMonitor::create();
    app->providers = registry;
    // Usage limits read through the provider registry.
    app->limits = std::make_shared<limits::Limits>(limits::registry_programs(registry));
    app->setup = std::make_shared<setup::Setup>(setup::system_seams());
    app->auth = auth;
    app->p2p = phone_link;
    app->share = share_manager;  // sharing
    notifier = start_notifier(ex, store, hub, gateway, phone_link->endpoint_id(), hostname, *registry);
    app->notifier = notifier;
    // Self-update: created after the notifier, started last.
    app->updater = update::Updater::create(settings.config, home, hub, store, ex, update::system_seams());
    app->hostname = hostname;
    app->owner_name = owner_full_name();
    app->default_mode = settings.default_mode;
    app->started_at = tw::now_ms();
    app->csp = http::content_security_policy();

    // 19-22. Listener.
    const auto addr = listener::parse(settings.listen);
    if (!listener::is_loopback(addr))
      tw::log::warn("tarnwell", "listening on {}, which is not loopback; prefer a tunnel in front of 127.0.0.1",
                    listener::to_text(addr));
    acceptor = listener::bind(addr, strand);
    port = acceptor->local_endpoint().port();
    tw::log::info("tarnwell", "tarnwell {} listening on http://{}", TW_VERSION, listener::to_text(addr));

    // 23. Control socket (keeps the folder lock from here on).
    control::start(app, port, home, std::move(lock), ex);

    // 24. Background services.
    app->jobs->start();
    app->p2p->start(app);
    if (app->share) app->share->start();
    app->updater->record_ready();
    app->updater->start(app);

  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    jobs->stop();  // scheduled jobs: the loop ends at its next wait
    if (notifier) {
      notifier->stop();
      notifier->stop_timers();
    }
    co_await phone_link->shutdown();
    std::rethrow_exception(failed);
  }

  // 25. Serve until SIGTERM or SIGINT; the listeners exist only from here on.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([acceptor, strand](const boost::system::error_code& ec, int) {
    if (ec) return;
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  if (options.on_serving) options.on_serving(app, port);
  auto panel = std::make_shared<http::Panel>();
  panel->app = app;
  panel->auth = auth;
  panel->config = std::move(panel_config);
  panel->csp = app->csp;
  co_await asio::co_spawn(strand, http::serve(acceptor, panel), asio::use_awaitable);
  panel.reset();

  // 26. Stop. The notifier's heartbeat and timer tasks end first: they hold
  // the notifier, and the hub stays open until the process ends.
  jobs->stop();  // scheduled jobs: the loop ends at its next wait
  if (notifier) {
    notifier->stop();
    notifier->stop_timers();
  }
  tw::log::info("tarnwell", "stopping provider processes");
  co_await app->p2p->shutdown();
  co_await app->agents->shutdown_all();
  tw_agent::set_group_journal(nullptr);
}

}  // namespace tarnwell::startup
