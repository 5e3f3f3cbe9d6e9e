package vyro.tests;

import java.util.Map;
import org.apache.lucene.analysis.Tokenizer;
import org.apache.lucene.analysis.core.KeywordTokenizer;
import org.apache.lucene.analysis.core.WhitespaceTokenizer;
import org.apache.lucene.analysis.ngram.EdgeNGramTokenizer;
import org.apache.lucene.analysis.ngram.NGramTokenizer;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.env.Environment;
import org.elasticsearch.index.IndexSettings;
import org.elasticsearch.index.analysis.AbstractTokenizerFactory;
import org.elasticsearch.index.analysis.TokenizerFactory;
import org.elasticsearch.indices.analysis.AnalysisModule.AnalysisProvider;
import org.elasticsearch.plugins.AnalysisPlugin;
import org.elasticsearch.plugins.Plugin;

/**
 * Registers Lucene's keyword, whitespace, n-gram and edge n-gram tokenizers under the names
 * "keyword", "whitespace", "ngram" and "edge_ngram" on a node that has no analysis-common module.
 * The n-gram tokenizers take "min_gram" and "max_gram" (the n-gram one within the index's
 * max_ngram_diff) and
 * emit every character class; nothing else of that module is here.
 */
public final class StandinTokenizersPlugin extends Plugin implements AnalysisPlugin {
  private static final class Factory extends AbstractTokenizerFactory {
    private final java.util.function.Supplier<Tokenizer> make;

    Factory(IndexSettings index, Settings settings, String name,
        java.util.function.Supplier<Tokenizer> make) {
      super(index, settings, name);
      this.make = make;
    }

    @Override
    public Tokenizer create() {
      return make.get();
    }
  }

  private interface Grams {
    Tokenizer make(int min, int max);
  }

  private static AnalysisProvider<TokenizerFactory> grams(Grams grams, boolean bounded) {
    return (IndexSettings index, Environment env, String name, Settings settings) -> {
      int min = settings.getAsInt("min_gram", 1);
      int max = settings.getAsInt("max_gram", 2);
      int diff = index.getMaxNgramDiff();
      if (bounded && max - min > diff) {
        throw new IllegalArgumentException(
            "The difference between max_gram and min_gram in NGram Tokenizer must be less than or"
                + " equal to: [" + diff + "] but was [" + (max - min) + "]. This limit can be set"
                + " by changing the [" + IndexSettings.MAX_NGRAM_DIFF_SETTING.getKey()
                + "] index level setting.");
      }
      return new Factory(index, settings, name, () -> grams.make(min, max));
    };
  }

  @Override
  public Map<String, AnalysisProvider<TokenizerFactory>> getTokenizers() {
    return Map.of(
        "keyword",
        (index, env, name, settings) -> new Factory(index, settings, name, KeywordTokenizer::new),
        "whitespace",
        (index, env, name, settings) -> new Factory(index, settings, name, WhitespaceTokenizer::new),
        "ngram", grams(NGramTokenizer::new, true),
        "edge_ngram", grams(EdgeNGramTokenizer::new, false));
  }
}
