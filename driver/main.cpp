// Entry of dorv.
int main()
{
    return 0;
}
