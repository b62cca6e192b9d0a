fn main() {
    println!("Hello from a binary built by brax_server!");
}
