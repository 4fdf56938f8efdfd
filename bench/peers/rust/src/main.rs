// Rust's side of the peer comparison: std::process::Command::output, in the
// same protocol as bench/peer_ours.cc. Standard library only.
use std::fs;
use std::process::Command;
use std::time::Instant;

fn status_kib(field: &str) -> usize {
    let status = fs::read_to_string("/proc/self/status").unwrap_or_default();
    for line in status.lines() {
        if let Some(rest) = line.strip_prefix(field) {
            return rest.trim().trim_end_matches(" kB").trim().parse::<usize>().unwrap_or(0) * 1024;
        }
    }
    0
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    match args.first().map(String::as_str) {
        Some("capture") if args.len() == 3 => {
            let mib: usize = args[2].parse().expect("MiB");
            let _ = fs::write("/proc/self/clear_refs", "5");
            let base = status_kib("VmRSS:");
            let start = Instant::now();
            let out = Command::new(&args[1]).arg(&args[2]).output().expect("spawn");
            let seconds = start.elapsed().as_secs_f64();
            let peak = status_kib("VmHWM:");
            assert_eq!(out.stdout.len(), mib << 20);
            assert_eq!(out.stderr.len(), mib << 20);
            let per_byte = (peak.saturating_sub(base)) as f64 / (2.0 * (mib << 20) as f64);
            println!("{{\"seconds\": {:.6}, \"peak_per_byte\": {:.4}}}", seconds, per_byte);
        }
        Some("spawn") if args.len() == 4 => {
            let held_mib: usize = args[1].parse().expect("MiB");
            let runs: u32 = args[2].parse().expect("runs");
            let held = vec![1u8; held_mib << 20]; // touched: vec! with a non-zero value writes every byte
            let start = Instant::now();
            for _ in 0..runs {
                let mut command = Command::new("/bin/true");
                if args[3] != "-" {
                    command.current_dir(&args[3]);
                }
                command.output().expect("spawn");
            }
            let seconds = start.elapsed().as_secs_f64() / runs as f64;
            std::hint::black_box(&held);
            println!("{{\"seconds\": {:.9}}}", seconds);
        }
        _ => {
            eprintln!("usage: peer_rust capture <writer> <MiB> | peer_rust spawn <held MiB> <runs> <dir|->");
            std::process::exit(2);
        }
    }
}
