package vyro.tests;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import org.elasticsearch.common.logging.LogConfigurator;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.env.Environment;
import org.elasticsearch.node.InternalSettingsPreparer;
import org.elasticsearch.node.Node;
import org.elasticsearch.plugins.Plugin;

/**
 * One Elasticsearch node in this JVM, on loopback, for the tests.
 *
 * <p>Usage: {@code EsNode HOME HTTP_PORT TRANSPORT_PORT PLUGIN_CLASS...}. The node keeps its data
 * and logs under HOME, runs as a single-node cluster and loads the given plugin classes from the
 * class path (the archives that scripts/setup resolved). It stops on SIGTERM.
 */
public final class EsNode {
  private static final class TestNode extends Node {
    TestNode(Environment env, Collection<Class<? extends Plugin>> plugins) {
      super(env, plugins, true);
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length < 3) {
      System.err.println("usage: EsNode HOME HTTP_PORT TRANSPORT_PORT PLUGIN_CLASS...");
      System.exit(2);
    }
    Path home = Path.of(args[0]).toAbsolutePath();
    Files.createDirectories(home.resolve("config"));
    Files.createDirectories(home.resolve("plugins"));
    List<Class<? extends Plugin>> plugins = new ArrayList<>();
    for (int i = 3; i < args.length; i++) {
      plugins.add(Class.forName(args[i]).asSubclass(Plugin.class));
    }
    Settings settings =
        Settings.builder()
            .put("path.home", home.toString())
            .put("path.data", home.resolve("data").toString())
            .put("path.logs", home.resolve("logs").toString())
            .put("cluster.name", "vyro-test")
            .put("node.name", "vyro-test-node")
            .put("network.host", "127.0.0.1")
            .put("http.port", args[1])
            .put("transport.port", args[2])
            .put("discovery.type", "single-node")
            // The test machine's disk may be fuller than the default watermarks allow, which
            // would leave new indexes unassigned.
            .put("cluster.routing.allocation.disk.threshold_enabled", false)
            .build();
    LogConfigurator.configureWithoutConfig(settings);
    Environment env =
        InternalSettingsPreparer.prepareEnvironment(
            settings, java.util.Map.of(), home.resolve("config"), () -> "vyro-test-node");
    Node node = new TestNode(env, plugins);
    CountDownLatch stopped = new CountDownLatch(1);
    Runtime.getRuntime()
        .addShutdownHook(
            new Thread(
                () -> {
                  try {
                    node.close();
                  } catch (Exception e) {
                    e.printStackTrace();
                  }
                  stopped.countDown();
                }));
    node.start();
    System.out.println("EsNode: up on 127.0.0.1:" + args[1]);
    stopped.await();
  }
}
