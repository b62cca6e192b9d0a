//! Counts the lines, words and bytes of its input (standard input, or the
//! files named as arguments), names the most frequent words and prints the
//! input's SHA-256 digest, all as one JSON document.

use std::collections::BTreeMap;
use std::io::Read;

use anyhow::{Context, Result};
use serde_json::json;
use sha2::{Digest, Sha256};

const TOP_WORDS: usize = 3;

fn read_input() -> Result<Vec<u8>> {
    let mut input = Vec::new();
    let files: Vec<String> = std::env::args().skip(1).collect();
    if files.is_empty() {
        std::io::stdin()
            .read_to_end(&mut input)
            .context("cannot read standard input")?;
    }
    for file in files {
        let mut bytes = std::fs::read(&file).with_context(|| format!("cannot read {file}"))?;
        input.append(&mut bytes);
    }
    Ok(input)
}

fn report(input: &[u8]) -> serde_json::Value {
    let text = String::from_utf8_lossy(input);
    let mut counts: BTreeMap<String, u64> = BTreeMap::new();
    let mut words = 0u64;
    for word in text.split_whitespace() {
        words += 1;
        *counts.entry(word.to_lowercase()).or_default() += 1;
    }
    // Most frequent first; ties in alphabetical order, so the output is stable.
    let mut ranked: Vec<(&String, &u64)> = counts.iter().collect();
    ranked.sort_by(|a, b| b.1.cmp(a.1).then(a.0.cmp(b.0)));
    let top: Vec<_> = ranked
        .iter()
        .take(TOP_WORDS)
        .map(|(word, count)| json!({ "word": word, "count": count }))
        .collect();
    json!({
        "lines": text.lines().count(),
        "words": words,
        "bytes": input.len(),
        "top": top,
        "sha256": hex::encode(Sha256::digest(input)),
    })
}

fn main() -> Result<()> {
    let input = read_input()?;
    println!("{}", report(&input));
    Ok(())
}
