use std::io::Read;

fn main() {
    let mut input = String::new();
    std::io::stdin().read_to_string(&mut input).unwrap_or_default();
    let name = input.split_whitespace().next().unwrap_or("world");
    println!("{}", greeting::greet(name));
    println!("hex of the name: {}", hex::encode(name));
}
