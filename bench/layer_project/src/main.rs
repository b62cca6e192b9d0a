//! logscan: reads access logs (plain or gzip), keeps the lines a pattern
//! matches and prints a summary per client and path as JSON.

use std::fs::File;
use std::io::{self, BufRead, BufReader, Read};
use std::path::PathBuf;

use anyhow::{bail, Context, Result};
use clap::Parser;
use flate2::read::GzDecoder;
use indexmap::IndexMap;
use log::{debug, info};
use once_cell::sync::Lazy;
use rayon::prelude::*;
use regex::Regex;
use serde::{Deserialize, Serialize};
use sha2::{Digest, Sha256};

/// Summarises access logs.
#[derive(Parser, Debug)]
#[clap(name = "logscan", version, about)]
struct Args {
    /// Log files to read; "-" or none for standard input.
    files: Vec<PathBuf>,
    /// Keeps only requests whose path matches this pattern.
    #[clap(short, long, default_value = ".*")]
    pattern: String,
    /// Lists at most this many paths per client.
    #[clap(short, long, default_value_t = 5)]
    top: usize,
    /// Prints one JSON object per line instead of a whole document.
    #[clap(long, env = "LOGSCAN_LINES")]
    lines: bool,
}

#[derive(Serialize, Deserialize, Debug, Clone, PartialEq)]
struct Request {
    client: String,
    method: String,
    path: String,
    status: u16,
    bytes: u64,
}

#[derive(Serialize, Debug, Default)]
struct ClientSummary {
    requests: u64,
    bytes: u64,
    errors: u64,
    paths: IndexMap<String, u64>,
}

#[derive(Serialize, Debug)]
struct Report {
    digest: String,
    requests: u64,
    clients: IndexMap<String, ClientSummary>,
}

// Common log format: client ident user [time] "METHOD PATH PROTO" status bytes
static LINE: Lazy<Regex> = Lazy::new(|| {
    Regex::new(r#"^(\S+) \S+ \S+ \[[^\]]*\] "(\S+) (\S+)[^"]*" (\d{3}) (\d+|-)"#)
        .expect("the line pattern compiles")
});

fn parse_line(line: &str) -> Option<Request> {
    let fields = LINE.captures(line)?;
    Some(Request {
        client: fields[1].to_string(),
        method: fields[2].to_string(),
        path: fields[3].to_string(),
        status: fields[4].parse().ok()?,
        bytes: fields[5].parse().unwrap_or(0),
    })
}

fn open(path: &PathBuf) -> Result<Box<dyn Read>> {
    if path.as_os_str() == "-" {
        return Ok(Box::new(io::stdin()));
    }
    let file = File::open(path).with_context(|| format!("cannot open {}", path.display()))?;
    if path.extension().map_or(false, |e| e == "gz") {
        Ok(Box::new(GzDecoder::new(file)))
    } else {
        Ok(Box::new(file))
    }
}

fn read_lines(files: &[PathBuf]) -> Result<Vec<String>> {
    let stdin = [PathBuf::from("-")];
    let files = if files.is_empty() { &stdin[..] } else { files };
    let mut lines = Vec::new();
    for path in files {
        for line in BufReader::new(open(path)?).lines() {
            lines.push(line.with_context(|| format!("cannot read {}", path.display()))?);
        }
    }
    Ok(lines)
}

fn summarise(requests: &[Request], top: usize) -> IndexMap<String, ClientSummary> {
    let mut clients: IndexMap<String, ClientSummary> = IndexMap::new();
    for request in requests {
        let summary = clients.entry(request.client.clone()).or_default();
        summary.requests += 1;
        summary.bytes += request.bytes;
        if request.status >= 400 {
            summary.errors += 1;
        }
        *summary.paths.entry(request.path.clone()).or_default() += 1;
    }
    for summary in clients.values_mut() {
        summary.paths.sort_by(|_, a, _, b| b.cmp(a));
        summary.paths.truncate(top);
    }
    clients.sort_by(|_, a, _, b| b.requests.cmp(&a.requests));
    clients
}

fn main() -> Result<()> {
    env_logger::init();
    let args = Args::parse();
    let filter = Regex::new(&args.pattern).context("bad --pattern")?;
    if args.top == 0 {
        bail!("--top must be at least 1");
    }
    let lines = read_lines(&args.files)?;
    info!("read {} lines", lines.len());
    let digest = lines
        .iter()
        .fold(Sha256::new(), |hash, line| hash.chain_update(line.as_bytes()))
        .finalize();
    let requests: Vec<Request> = lines
        .par_iter()
        .filter_map(|line| parse_line(line))
        .filter(|request| filter.is_match(&request.path))
        .collect();
    debug!("{} requests match", requests.len());
    let report = Report {
        digest: hex::encode(digest),
        requests: requests.len() as u64,
        clients: summarise(&requests, args.top),
    };
    if args.lines {
        for (client, summary) in &report.clients {
            println!("{}", serde_json::json!({ "client": client, "summary": summary }));
        }
    } else {
        println!("{}", serde_json::to_string_pretty(&report)?);
    }
    Ok(())
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn parses_a_common_log_line() {
        let line = r#"10.0.0.1 - - [18/Dec/2026:04:00:00 +0000] "GET /index.html HTTP/1.1" 200 512"#;
        let request = parse_line(line).expect("a request");
        assert_eq!(request.path, "/index.html");
        let text = serde_json::to_string(&request).unwrap();
        assert_eq!(serde_json::from_str::<Request>(&text).unwrap(), request);
    }
}
